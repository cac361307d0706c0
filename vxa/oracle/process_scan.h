// oracle::AnswerProcessProbe: the Oracle agent's process probes (the ps
// pipelines named in oracle_agent.h: ohasd.bin, crsd.bin, pmon and the
// pmon and ASM monitor environments) answered from /proc, with the text the
// pipeline would have printed, so that their parsers see what they always
// saw.
//
// Any local user may run thousands of processes with long command lines and
// environments; what root reads of them is bounded per process: at most
// kMaxProbeCmdlineBytes of a command line (argv joined by blanks, control
// bytes shown as '?', as ps shows them) and, only for a process whose first
// word is what the probe looks for, at most kMaxProbeEnvironBytes of its
// environment, of which only ORACLE_SID and ORACLE_HOME are kept. A line of
// the answer is cut one byte past kMaxToolLineBytes, so a parser still
// passes it over.
//
// The pmon probe asks whether one process matches: it answers with the
// first and stops. The others keep only the lines of processes that count
// (oracle_trust.h): an ohasd.bin or crsd.bin whose command is a path ending
// in that name and that runs that file as root, a database or ASM monitor
// that runs <home>/bin/oracle of the home it names as that file's owner.
// The rest are skipped and logged as the parsers log them (the first 16
// named, one line counting the others). Of the lines kept, those of
// processes of users other than root, the calling thread's sysdba user
// (ScopedTrustedUser, oracle_trust.h), the users the calling thread's Oracle
// call names and those its tie admits (call_bounds.h: Memo::named_users,
// Memo::tie; every user when there is no call) take at most half the output
// bound and half the lines a parser reads (kMaxOtherUsersLines); past either
// they are skipped and counted in one line, never failing the probe, so
// that others' processes neither fail a discovery nor crowd out the call's
// users'. Once they have their share, a process is passed over on the owner
// of its /proc directory alone when that owner's lines do not count first,
// before anything of it is read. The answer is bounded by the output bound
// (platform::kMaxRunOutputBytes; SetProbeOutputBoundForTesting lowers it),
// the scan by kProbeSeconds and by what is left of the call's own work,
// both on the calling thread's processor clock; past either the probe
// fails ("<why>").
//
// Only the probes' own command texts are recognised; anything else is
// kNotAProbe. Processes are visited in the order of /proc (by pid, as ps
// lists them); a process that ends while it is read is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace oracle {

constexpr size_t kMaxProbeCmdlineBytes = 4096;
constexpr size_t kMaxProbeEnvironBytes = 64u << 10;
constexpr uint32_t kProbeSeconds = 10;
// Lines of other users' processes one answer keeps at most: half of what a
// parser reads (tool_lines.h kMaxToolLinesRead), however short they are.
constexpr size_t kMaxOtherUsersLines = 32768;

enum class ProbeAnswer { kNotAProbe, kAnswered, kFailed };

// The answer of the probe whose command text is command into *output, or
// why it failed into *why.
ProbeAnswer AnswerProcessProbe(const std::string& command, std::string* output,
                               std::string* why);

// Tests: the output bound of every later probe (0: the default again). Set
// it only while no probe runs.
void SetProbeOutputBoundForTesting(size_t bytes);
// Tests: the lines of other users' processes every later probe keeps (0:
// kMaxOtherUsersLines again), under the same rule.
void SetProbeOtherUsersLinesForTesting(size_t lines);

}  // namespace oracle
