#include "e2e/tests/suite_kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <memory>

#include <gtest/gtest.h>

#include "sql/saphana/database.h"
#include "sql/saphana/tests/sqlite_odbc.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "utils/base64.h"
#include "utils/child_setup.h"

namespace suite_e2e {

std::string RunSuiteInNamespaces(int* status) {
  // The namespaces' temporary directory: an empty directory of the host's,
  // with a tmpfs over it inside (the build itself may live below /tmp). The
  // shared-memory directory is the suite's own too: a host_agent another
  // test starts meanwhile sweeps the Oracle query segments no helper it
  // knows writes, and the suite's deployed helper is not one it knows.
  const char* base = std::getenv("TMPDIR");
  std::string tmp = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                    "/vlm-suite.XXXXXX";
  if (::mkdtemp(&tmp[0]) == nullptr) return "mkdtemp " + tmp + ": " + std::strerror(errno);
  std::string text;
  const std::string why = testing_kit::RunInPrivatePidNamespace(
      [&tmp] {
        for (const auto& mount : {std::make_pair(tmp, 01777), std::make_pair(std::string("/var/log"), 0755),
                                  std::make_pair(std::string("/dev/shm"), 01777)}) {
          const std::string failed =
              testing_kit::MountTmpfs(mount.first, static_cast<mode_t>(mount.second));
          if (!failed.empty()) {
            std::fprintf(stderr, "%s\n", failed.c_str());
            return std::string("1");
          }
        }
        ::setenv("TMPDIR", tmp.c_str(), 1);
        const int result = RUN_ALL_TESTS();
        std::fflush(stdout);
        std::fflush(stderr);
        return std::to_string(result);
      },
      &text);
  ::rmdir(tmp.c_str());
  if (why.empty()) *status = std::atoi(text.c_str());
  return why;
}

namespace {

utils::Status OpenHana(const std::string& dir, std::unique_ptr<sql::Database>* db) {
  saphana::ConnectionProperties p;
  p.query_timeout_secs = 5;
  p.attributes["DRIVER"] = saphana_testing::kSqliteOdbcDriver;
  p.attributes["Database"] = dir + "/main.db";
  utils::Status status = saphana::SapHanaDatabase::New(p, db);
  for (const char* schema : {"SYS", "PUBLIC", "SYS_DATABASES"}) {
    if (!status.ok()) return status;
    status = (*db)->ExecuteStatement(
        "ATTACH DATABASE '" + dir + "/" + schema + ".db' AS " + schema, nullptr);
  }
  return status;
}

}  // namespace

HanaFiles::HanaFiles(const std::string& dir, const std::string& sid,
                     const std::string& instance_number, const std::string& host)
    : dir_(dir) {
  std::unique_ptr<sql::Database> db;
  utils::Status status = OpenHana(dir, &db);
  const std::string statements[] = {
      "CREATE TABLE main.vlm_altered (statement TEXT)",
      "CREATE TABLE SYS.M_SYSTEM_OVERVIEW (SECTION VARCHAR(64), NAME VARCHAR(64), "
      "VALUE VARCHAR(256))",
      "INSERT INTO SYS.M_SYSTEM_OVERVIEW VALUES ('System', 'Instance ID', '" + sid +
          "'), ('System', 'Instance Number', '" + instance_number +
          "'), ('System', 'Version', '2.00.056.00')",
      "CREATE TABLE PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION (HOST VARCHAR(64), "
      "NAMESERVER_ACTUAL_ROLE VARCHAR(16))",
      "INSERT INTO PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION VALUES ('" + host + "', 'MASTER')",
  };
  for (const std::string& s : statements) {
    if (!status.ok()) break;
    status = db->ExecuteStatement(s, nullptr);
  }
  if (!status.ok()) error_ = status.ToString();
}

std::vector<std::string> HanaFiles::Altered() const {
  std::vector<std::string> out;
  std::unique_ptr<sql::Database> db;
  std::unique_ptr<sql::Rows> rows;
  if (!OpenHana(dir_, &db).ok() ||
      !db->ExecuteStatement("SELECT statement FROM main.vlm_altered ORDER BY rowid", &rows).ok()) {
    return {"<unreadable>"};
  }
  for (;;) {
    bool done = true;
    if (!rows->Next(&done).ok() || done) break;
    std::unique_ptr<sql::ColumnValue> v;
    if (!rows->ColumnValueAt(0, &v).ok() || !v || !v->IsString()) break;
    out.push_back(v->AsString());
  }
  return out;
}

namespace {

// What the child needs for its /proc, prepared before the fork so that the
// child only makes system calls.
struct ProcOverlay {
  std::string real;  // where the real procfs is bound
  std::vector<std::string> names;    // "/proc/<entry>"
  std::vector<std::string> targets;  // real + "/<entry>"
  std::string table;                 // the mounts file
};

bool PrepareOverlay(const std::string& extra, ProcOverlay* o) {
  const char* base = std::getenv("TMPDIR");
  o->real = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vlm_real_proc";
  if (!testing_kit::ReadWholeFile("/proc/self/mounts", &o->table)) return false;
  o->table += extra;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "mounts") continue;
    o->names.push_back("/proc/" + name);
    o->targets.push_back(o->real + "/" + name);
  }
  ::closedir(d);
  ::mkdir(o->real.c_str(), 0755);
  return true;
}

// In the forked child: a private mount namespace whose /proc holds links to
// the real procfs and the prepared mounts file.
bool OverlayMountTable(const ProcOverlay& o) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("/proc", o.real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  if (::mount("vlm-proc", "/proc", "tmpfs", 0, "mode=0755") != 0) return false;
  for (size_t i = 0; i < o.names.size(); ++i) {
    if (::symlink(o.targets[i].c_str(), o.names[i].c_str()) != 0) return false;
  }
  // This process was not there when the entries were listed (the sanitizer
  // runtime reads /proc/<own pid>/task).
  char name[64], target[128];
  std::snprintf(name, sizeof(name), "/proc/%d", static_cast<int>(::getpid()));
  std::snprintf(target, sizeof(target), "%s/%d", o.real.c_str(), static_cast<int>(::getpid()));
  if (::symlink(target, name) != 0 && errno != EEXIST) return false;
  const int fd = ::open("/proc/mounts", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < o.table.size()) {
    const ssize_t n = ::write(fd, o.table.data() + done, o.table.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == o.table.size();
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& extra_mounts,
                             uid_t uid, gid_t gid, const std::string& user) {
  ProgramRun run;
  ProcOverlay overlay;
  const bool overlaid = !extra_mounts.empty();
  if (overlaid && !PrepareOverlay(extra_mounts, &overlay)) return run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> args = argv, envs = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    utils::PrepareChildForExec();
    if (overlaid && !OverlayMountTable(overlay)) ::_exit(125);
    if (uid != static_cast<uid_t>(-1) &&
        (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string EncipherLegacyPassword(const std::string& password) {
  static const char kKey[] = "Qm7tWv2Lr8KpZx4Nc0Ja6Ey1Ub3Fo9Gs";
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof(iv)) != 1) return std::string();
  std::string cipher(password.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(kKey), iv) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&cipher[0]), &n,
                        reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&cipher[0]) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::string();
  cipher.resize(static_cast<size_t>(n + tail));
  return utils::base64_encode(std::string(reinterpret_cast<const char*>(iv), sizeof(iv)) + cipher);
}

pid_t StartNamed(const std::string& program, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, uid_t uid, gid_t gid,
                 const std::string& user) {
  // The groups are looked up here: after fork only system calls are made.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) return -1;
  groups.resize(static_cast<size_t>(count));
  std::vector<std::string> args = argv, envs = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? -1 : pid;
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(125);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  utils::PrepareChildForExec();
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
      ::setuid(uid) != 0) {
    ::_exit(126);
  }
  ::execve(program.c_str(), cargv.data(), cenv.data());
  ::_exit(127);
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string OciStatement(const std::string& sql, const std::string& kinds,
                         const std::string& rows) {
  std::string columns;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) columns += ", ";
    columns += "{\"name\": \"C" + std::to_string(i) + "\", " +
               (kinds[i] == 'n' ? "\"type\": 2, \"size\": 22}" : "\"type\": 1, \"size\": 512}");
  }
  return "{\"sql\": " + JsonText(sql) + ", \"columns\": [" + columns + "], \"rows\": " + rows +
         "}";
}

}  // namespace suite_e2e
