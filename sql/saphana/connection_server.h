// The SAP HANA connection process: the child that DatabaseFactory starts as
// the system's administration user (sql/saphana/connection_process.h), and
// that alone loads the ODBC driver and the libraries that user owns.
//
// RunConnectionProcess is the entry of host_agent's connection mode, argv
// being {program, connection::kConnectionProcessMode, parent pid, user, uid,
// gid, supplementary groups (decimal, ',' between them)}. host_agent's file
// is root's alone, so the process starts as root: its first act is the
// switch to that identity (utils::SwitchToIdentity; uid 0 is refused), before
// it reads anything or loads anything of the user's. Then it asks the kernel
// to kill it when its parent thread ends (PR_SET_PDEATHSIG, which the switch
// clears) and checks that its parent is still the process that started it
// (else exit 3: it was orphaned before it could ask), ignores SIGPIPE as
// host_agent does, keeps glog to itself (no log files, nothing on standard
// error but FATAL) and serves the socket on its standard input with
// ServeConnection. Malformed arguments exit 2, a failed switch 6.
//
// ServeConnection reads one request at a time and answers it:
//   CONNECT (first, once): SECUDIR set in this process's environment when
//     given; the preload library named as the driver once, whose expected
//     failure is logged at INFO as "The above failure is expected and can be
//     ignored"; then saphana::SapHanaDatabase::New;
//   EXECUTE: SapHanaDatabase::ExecuteStatement, a cursor kept under a new id;
//   NEXT: the cursor's next rows, each with every column's value in order
//     and what reading it logged (a value is read once, in column order, as
//     ODBC drivers expect): one row for the first NEXT of a cursor, then
//     twice as many each time, within what one record carries (at most
//     connection::kMaxColumns cells and rows, the values' bytes well below
//     connection::kMaxRecordSize). A failure after some rows is answered to
//     the NEXT after them, as in process;
//   CLOSE_CURSOR: the cursor dropped;
//   DISCONNECT: cursors, then the connection dropped; answered, then exit 0.
// Every reply carries what was logged since the last one: at most
// connection::kMaxLogLines lines in all, its own and its cells' together,
// the last saying how many were dropped, each line cut at
// connection::kMaxLogLineBytes. A request out of order is answered with a
// failure. The end of input or a broken socket ends the process (exit 0 or
// 5), a malformed request too (exit 4); the process ends with _exit, so no
// driver's exit handlers run. Single-threaded.
#pragma once

namespace saphana {

int RunConnectionProcess(int argc, char** argv);

int ServeConnection(int fd);

}  // namespace saphana
