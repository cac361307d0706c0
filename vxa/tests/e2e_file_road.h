// The file road of a running host_agent as the cluster drives it, for the
// end-to-end tests: a backup (bulk stat in batches from a root, bulk reads
// with sparse walks or with block fingerprints, incremental reads against
// the fingerprints of an earlier pass), a restore into another directory
// (directories, files prepared at their size, data extents only, hard and
// symbolic links, then metadata) and the checks that compare what the
// agent sent, and what it restored, with the source tree.
//
// Contract:
// - Every call goes through the generated clients over mutual TLS; one
//   FileRoad holds one connection per service and serves one thread.
// - Failures are values: each step returns "" or the text of the first
//   thing that went wrong, so load threads can report without gtest.
// - Paths in a Catalog are relative to the scanned root ("" is the root
//   itself, children "a", "a/b"); a catalog entry's extents are what the
//   agent sent for it, in order (later extents win when applied).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BackupAgent.h"
#include "BackupAgentFileset.h"
#include "testing/temp_dir.h"
#include "utils/compression.h"
#include "vxa/tests/agent_process.h"

namespace vxa_e2e {

constexpr int64_t kBlock = 65536;  // the agent's fingerprint block

// ---- local file helpers ----

inline std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

inline std::string Sha1(const char* data, size_t n) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

inline std::string ReadAllOf(const std::string& path) {
  std::string s;
  testing_kit::ReadWholeFile(path, &s);
  return s;
}

// Bytes a generator makes from seed: half random, half runs of one byte,
// so LZ4 has both kinds of input.
inline std::string SomeBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n;) {
    const size_t run = std::min<size_t>(n - i, 1 + rng() % 4096);
    if (rng() % 2 == 0) {
      for (size_t k = 0; k < run; ++k) s[i + k] = static_cast<char>(rng());
    } else {
      std::fill(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + run),
                static_cast<char>('a' + rng() % 26));
    }
    i += run;
  }
  return s;
}

inline bool WriteAt(const std::string& path, int64_t offset, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t r = ::pwrite(fd, data.data() + done, data.size() - done,
                               offset + static_cast<int64_t>(done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return done == data.size();
}

// A file of size bytes holding data only at the given (offset, length)
// islands; the rest is holes.
inline bool WriteSparse(const std::string& path, int64_t size,
                        const std::vector<std::pair<int64_t, int64_t>>& islands, uint32_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, size) == 0;
  ::close(fd);
  if (!sized) return false;
  for (const auto& island : islands) {
    if (!WriteAt(path, island.first,
                 SomeBytes(static_cast<size_t>(island.second), seed++))) {
      return false;
    }
  }
  return true;
}

inline void SetTimes(const std::string& path, int64_t mtime) {
  timespec times[2];
  times[0].tv_sec = mtime - 100;
  times[0].tv_nsec = 0;
  times[1].tv_sec = mtime;
  times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Data ranges of a file by SEEK_DATA and SEEK_HOLE.
inline std::vector<std::pair<int64_t, int64_t>> DataRanges(const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return ranges;
  int64_t at = 0;
  for (;;) {
    const off_t d = ::lseek(fd, at, SEEK_DATA);
    if (d < 0) break;
    const off_t h = ::lseek(fd, d, SEEK_HOLE);
    if (h <= d) break;
    ranges.emplace_back(d, h);
    at = h;
  }
  ::close(fd);
  return ranges;
}

// Entries below root (root itself as ""), by relative path.
inline std::map<std::string, struct stat> Walk(const std::string& root) {
  std::map<std::string, struct stat> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    struct stat st;
    if (::lstat(Join(root, rel).c_str(), &st) != 0) continue;
    out[rel] = st;
    if (!S_ISDIR(st.st_mode)) continue;
    DIR* d = ::opendir(Join(root, rel).c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      todo.push_back(Join(rel, name));
    }
    ::closedir(d);
  }
  return out;
}

inline std::string LinkText(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Compares the tree at restored with the one at source: the same entries,
// types, permission bits, owners (when owners), modification seconds, sizes,
// contents, link texts, hard-link groups, and no data where the source has
// a hole. "" when they agree.
inline std::string CompareTrees(const std::string& source, const std::string& restored,
                                bool owners) {
  const auto a = Walk(source);
  const auto b = Walk(restored);
  std::map<ino_t, ino_t> inode_map;
  for (const auto& [rel, sa] : a) {
    const std::string where = "'" + rel + "': ";
    auto it = b.find(rel);
    if (it == b.end()) return where + "missing from the restore";
    const struct stat& sb = it->second;
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return where + "type differs";
    if (!S_ISLNK(sa.st_mode) && (sa.st_mode & 07777) != (sb.st_mode & 07777)) {
      return where + "mode " + std::to_string(sa.st_mode & 07777) + " restored as " +
             std::to_string(sb.st_mode & 07777);
    }
    if (owners && (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid)) {
      return where + "owner " + std::to_string(sa.st_uid) + ":" + std::to_string(sa.st_gid) +
             " restored as " + std::to_string(sb.st_uid) + ":" + std::to_string(sb.st_gid);
    }
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) {
      return where + "mtime " + std::to_string(sa.st_mtim.tv_sec) + " restored as " +
             std::to_string(sb.st_mtim.tv_sec);
    }
    if (S_ISLNK(sa.st_mode)) {
      if (LinkText(Join(source, rel)) != LinkText(Join(restored, rel))) {
        return where + "link text differs";
      }
      continue;
    }
    if (!S_ISREG(sa.st_mode)) continue;
    if (sa.st_size != sb.st_size) return where + "size differs";
    if (sa.st_nlink != sb.st_nlink) {
      return where + "link count " + std::to_string(sa.st_nlink) + " restored as " +
             std::to_string(sb.st_nlink);
    }
    auto mapped = inode_map.emplace(sa.st_ino, sb.st_ino);
    if (mapped.first->second != sb.st_ino) return where + "not linked to its hard-link group";
    if (!mapped.second) continue;  // content compared with the group's first name
    if (ReadAllOf(Join(source, rel)) != ReadAllOf(Join(restored, rel))) {
      return where + "content differs";
    }
    const auto data_a = DataRanges(Join(source, rel));
    for (const auto& r : DataRanges(Join(restored, rel))) {
      const bool inside = std::any_of(data_a.begin(), data_a.end(), [&](const auto& d) {
        return d.first <= r.first && r.second <= d.second;
      });
      if (!inside) {
        return where + "data at " + std::to_string(r.first) + ".." + std::to_string(r.second) +
               " where the source has a hole";
      }
    }
  }
  std::set<ino_t> distinct;
  for (const auto& [from, to] : inode_map) {
    (void)from;
    if (!distinct.insert(to).second) return "two hard-link groups restored as one";
  }
  for (const auto& [rel, sb] : b) {
    (void)sb;
    if (a.count(rel) == 0) return "'" + rel + "': restored but not in the source";
  }
  return "";
}

// Peak resident set of a process, in KiB (VmHWM), or -1.
inline int64_t PeakRssKib(pid_t pid) { return testing_kit::ProcStatusKib(pid, "VmHWM"); }

// ---- what a backup holds ----

struct BackedUp {
  utils::Stat stat;
  std::vector<utils::FileExtent> extents;  // as sent, holes included
  std::vector<std::string> fingerprints;   // per block, for fingerprinted files
  bool read = false;                       // its data was read (a group's first name)
};
using Catalog = std::map<std::string, BackedUp>;

inline bool IsDir(const utils::Stat& s) { return S_ISDIR(static_cast<mode_t>(s.mode)); }
inline bool IsReg(const utils::Stat& s) { return S_ISREG(static_cast<mode_t>(s.mode)); }
inline bool IsLink(const utils::Stat& s) { return S_ISLNK(static_cast<mode_t>(s.mode)); }

// The uncompressed bytes of a data extent, or an error text.
inline std::string Decode(const utils::FileExtent& e, std::string* out) {
  const int64_t n = e.__isset.uncompressed_length ? e.uncompressed_length
                                                  : static_cast<int64_t>(e.data.size());
  if (n < 0 || n > (1LL << 30)) return "bad uncompressed length " + std::to_string(n);
  out->assign(static_cast<size_t>(n), '\0');
  int len = static_cast<int>(n);
  if (utils::SDDecompress(e.compression_type, e.data.data(), static_cast<int>(e.data.size()),
                          &(*out)[0], &len) != 0 ||
      len != n) {
    return "extent at " + std::to_string(e.offset) + " does not decompress to " +
           std::to_string(n) + " bytes";
  }
  return "";
}

// Checks the extents of one read pass of the file at path against its
// content: data bytes equal, holes only where the file reads zero,
// fingerprints the SHA-1 of their blocks (required on data extents of a
// block or more when fingerprinted). With whole_cover
// the extents must cover [0, size) exactly once, in order. *data_bytes gets
// the uncompressed bytes of the data extents and *blocks the indexes of the
// blocks they hold.
inline std::string CheckExtents(const std::string& path, const std::vector<utils::FileExtent>& ex,
                                bool whole_cover, bool fingerprinted, int64_t* data_bytes,
                                std::set<int64_t>* blocks) {
  const std::string content = ReadAllOf(path);
  const int64_t size = static_cast<int64_t>(content.size());
  int64_t next = 0;
  std::string bytes;
  for (const auto& e : ex) {
    const std::string where = path + " extent at " + std::to_string(e.offset) + ": ";
    const int64_t n = e.__isset.uncompressed_length ? e.uncompressed_length
                                                    : static_cast<int64_t>(e.data.size());
    if (whole_cover && e.offset != next) {
      return where + "expected at " + std::to_string(next);
    }
    if (e.offset < 0 || n <= 0 || e.offset + n > size) return where + "outside the file";
    next = e.offset + n;
    if (e.is_hole) {
      if (!e.data.empty()) return where + "hole with data";
      if (content.find_first_not_of('\0', static_cast<size_t>(e.offset)) <
          static_cast<size_t>(e.offset + n)) {
        return where + "hole over data";
      }
      continue;
    }
    std::string error = Decode(e, &bytes);
    if (!error.empty()) return where + error;
    if (content.compare(static_cast<size_t>(e.offset), static_cast<size_t>(n), bytes) != 0) {
      return where + "wrong bytes";
    }
    *data_bytes += n;
    const bool has_fingerprints = e.__isset.fingerprints && !e.fingerprints.empty();
    if (fingerprinted && n >= kBlock && !has_fingerprints) return where + "no fingerprints";
    if (has_fingerprints) {
      if (e.offset % kBlock != 0) return where + "fingerprinted extent not block-aligned";
      const size_t want = static_cast<size_t>((n + kBlock - 1) / kBlock);
      if (e.fingerprints.size() != want) return where + "wrong number of fingerprints";
      for (size_t i = 0; i < want; ++i) {
        const int64_t at = static_cast<int64_t>(i) * kBlock;
        const size_t len = static_cast<size_t>(std::min(kBlock, n - at));
        if (e.fingerprints[i] != Sha1(bytes.data() + at, len)) {
          return where + "wrong fingerprint of block " + std::to_string(i);
        }
      }
    }
    for (int64_t b = e.offset / kBlock; b * kBlock < e.offset + n; ++b) blocks->insert(b);
  }
  if (whole_cover && next != size) return path + ": extents end at " + std::to_string(next);
  return "";
}

// ---- the client side of the road ----

struct ReadOptions {
  int64_t extent_bytes = 1 << 20;      // length of one listed extent (multiple of kBlock)
  int64_t request_bytes = 4 << 20;     // extents per read request (one file may take several)
  int64_t call_bytes = 8 << 20;        // bytes asked per bulk read
  // Files read whole with fingerprints; the others take the sparse walk.
  std::function<bool(const std::string& rel)> fingerprinted = [](const std::string&) {
    return false;
  };
};

class FileRoad {
 public:
  FileRoad(int port, const std::string& job_id)
      : agent_conn_(vxa_test::Connect(port, "BackupAgent")),
        fileset_conn_(vxa_test::Connect(port, "BackupAgentFileset")),
        agent_(agent_conn_.protocol),
        fileset_(fileset_conn_.protocol),
        job_id_(job_id) {}

  vxa::BackupAgentClient& agent() { return agent_; }
  vxa::BackupAgentFilesetClient& fileset() { return fileset_; }

  vxa::RequestContext Context() const {
    vxa::RequestContext c;
    c.ndc_tag = job_id_;
    c.__set_job_context(common::JobContext());
    c.job_context.job_type = "FILESET_BACKUP";
    c.job_context.job_id = job_id_;
    return c;
  }

  // Drops the job's cached descriptors, as the end of a backup or restore
  // does.
  std::string FlushDescriptors() {
    vxa::FlushFDCacheRequest request;
    request.context = Context();
    vxa::FlushFDCacheResponse response;
    fileset_.handleFlushFDCache(response, request);
    return response.status.code == 0 ? "" : "handleFlushFDCache: " + response.status.message;
  }

  // Stats the tree at root through bulk stat: paths_per_call paths a call,
  // directories listed children_batch names at a time.
  std::string Scan(const std::string& root, Catalog* catalog, int paths_per_call = 4,
                   int children_batch = 3) {
    struct Pending {
      std::string rel, last_child;
    };
    std::vector<Pending> todo{{"", ""}};
    while (!todo.empty()) {
      std::vector<Pending> batch;
      while (!todo.empty() && static_cast<int>(batch.size()) < paths_per_call) {
        batch.push_back(todo.back());
        todo.pop_back();
      }
      vxa::GetBulkStatRequest request;
      request.context = Context();
      request.batch_children = true;
      request.children_batchsize = children_batch;
      for (const auto& p : batch) {
        vxa::StatRequest s;
        s.path = Join(root, p.rel);
        s.last_child_in_batch = p.last_child;
        request.inodes.push_back(s);
      }
      vxa::GetBulkStatResponse response;
      fileset_.getBulkStat(response, request);
      if (response.status.code != 0) return "getBulkStat: " + response.status.message;
      if (response.inodes.size() != batch.size()) return "getBulkStat answered a wrong count";
      for (size_t i = 0; i < batch.size(); ++i) {
        const vxa::StatResponse& r = response.inodes[i];
        const std::string& rel = batch[i].rel;
        if (r.status.code != 0) return "stat of '" + rel + "': " + r.status.message;
        if (r.path != Join(root, rel)) return "stat answered for " + r.path;
        if (r.add_to_builder != batch[i].last_child.empty()) {
          return "'" + rel + "': add_to_builder wrong";
        }
        if (r.add_to_builder) (*catalog)[rel].stat = r.stat;
        for (const auto& [name, stat] : r.children_stats) (*catalog)[Join(rel, name)].stat = stat;
        for (const auto& name : r.children_to_stat) todo.push_back({Join(rel, name), ""});
        for (const auto& name : r.children) {
          if (r.children_stats.count(name) == 0 &&
              std::find(r.children_to_stat.begin(), r.children_to_stat.end(), name) ==
                  r.children_to_stat.end()) {
            return "'" + Join(rel, name) + "' listed but neither stat'ed nor to stat";
          }
        }
        if (r.children_pending) {
          if (r.children.empty()) return "'" + rel + "': children pending after none";
          todo.push_back({rel, r.children.back()});
        }
      }
    }
    return "";
  }

  // Reads every regular file of catalog (the first name of each hard-link
  // group only), then drops the job's cached descriptors. With earlier:
  // fingerprinted files of the same size there are read whole against its
  // fingerprints, after its extents; other files whose size and mtime did
  // not change keep earlier's extents unread; the rest are read anew.
  // *asked gets the bytes listed in requests.
  std::string Read(const std::string& root, Catalog* catalog, const ReadOptions& options,
                   const Catalog* earlier = nullptr, int64_t* asked = nullptr) {
    struct Item {
      std::string rel;
      vxa::ReadRequest request;
      int64_t bytes = 0;
    };
    std::vector<Item> items;
    std::set<std::pair<int64_t, int64_t>> seen_inodes;
    for (auto& [rel, entry] : *catalog) {
      if (!IsReg(entry.stat)) continue;
      if (entry.stat.nlink > 1 &&
          !seen_inodes.emplace(entry.stat.device_num, entry.stat.inode_num).second) {
        continue;
      }
      entry.read = true;
      const bool fp = options.fingerprinted(rel);
      const BackedUp* before = nullptr;
      if (earlier != nullptr) {
        auto it = earlier->find(rel);
        if (it != earlier->end() && it->second.read && it->second.stat.size == entry.stat.size) {
          before = &it->second;
        }
      }
      if (before != nullptr && !fp && before->stat.mtime == entry.stat.mtime) {
        entry.extents = before->extents;  // unchanged: nothing to read
        continue;
      }
      if (before != nullptr && (!fp || before->fingerprints.empty())) before = nullptr;
      const int64_t size = entry.stat.size;
      if (before != nullptr) {
        entry.extents = before->extents;
        entry.fingerprints = before->fingerprints;
      } else {
        entry.extents.clear();
        entry.fingerprints.clear();
        if (fp) entry.fingerprints.assign(static_cast<size_t>((size + kBlock - 1) / kBlock), "");
      }
      for (int64_t at = 0; at < size;) {
        Item item;
        item.rel = rel;
        item.request.context = Context();
        item.request.file_path = Join(root, rel);
        item.request.enable_sparse = !fp;
        for (int64_t n = 0; at < size && n < options.request_bytes;) {
          utils::FileExtentMetadata m;
          m.offset = at;
          m.length = std::min(options.extent_bytes, size - at);
          if (fp) {
            std::vector<std::string> known;
            if (before != nullptr) {
              for (int64_t b = at / kBlock; b * kBlock < at + m.length; ++b) {
                known.push_back(before->fingerprints[static_cast<size_t>(b)]);
              }
            }
            m.__set_fingerprints(known);
          }
          item.request.extents_metadata.push_back(m);
          at += m.length;
          n += m.length;
          item.bytes += m.length;
        }
        item.request.__set_is_last_extent(at >= size);
        items.push_back(std::move(item));
      }
    }

    for (size_t first = 0; first < items.size();) {
      vxa::BulkReadRequest request;
      request.context = Context();
      int64_t bytes = 0;
      size_t last = first;
      while (last < items.size() &&
             (last == first || bytes + items[last].bytes <= options.call_bytes)) {
        bytes += items[last].bytes;
        request.read_requests.push_back(items[last].request);
        ++last;
      }
      if (asked != nullptr) *asked += bytes;
      vxa::BulkReadResponse response;
      fileset_.handleBulkRead(response, request);
      if (response.status.code != 0) return "handleBulkRead: " + response.status.message;
      if (response.read_responses.size() != last - first) {
        return "handleBulkRead answered a wrong count";
      }
      if (response.throughput.bytes != bytes) return "handleBulkRead throughput bytes wrong";
      for (size_t i = first; i < last; ++i) {
        vxa::ReadResponse& r = response.read_responses[i - first];
        BackedUp& entry = (*catalog)[items[i].rel];
        if (r.status.code != 0) return "read of '" + items[i].rel + "': " + r.status.message;
        if (r.mtime != entry.stat.mtime) return "read of '" + items[i].rel + "': mtime differs";
        for (auto& e : r.extents_data) {
          if (e.__isset.fingerprints && !e.is_hole) {
            for (size_t k = 0; k < e.fingerprints.size(); ++k) {
              const size_t b = static_cast<size_t>(e.offset / kBlock) + k;
              if (b < entry.fingerprints.size()) entry.fingerprints[b] = e.fingerprints[k];
            }
          }
          entry.extents.push_back(std::move(e));
        }
      }
      first = last;
    }
    return FlushDescriptors();
  }

  // Restores catalog into dest (an existing directory): directories,
  // prepared files, data extents (holes are left to the prepared length),
  // hard links, symbolic links, then the metadata of everything, the
  // directories deepest first; then drops the job's cached descriptors.
  std::string Restore(const Catalog& catalog, const std::string& dest,
                      int64_t call_bytes = 8 << 20) {
    // Directories, parents first (map order puts "a" before "a/b").
    vxa::BulkCreateDirectoryRequest dirs;
    dirs.context = Context();
    for (const auto& [rel, entry] : catalog) {
      if (!IsDir(entry.stat) || rel.empty()) continue;
      vxa::CreateDirectoryRequest d;
      d.context = Context();
      d.absolute_path = Join(dest, rel);
      dirs.requests.push_back(d);
    }
    if (!dirs.requests.empty()) {
      vxa::BulkCreateDirectoryResponse r;
      agent_.bulkCreateDirectory(r, dirs);
      if (r.status.code != 0) return "bulkCreateDirectory: " + r.status.message;
      if (r.responses.size() != dirs.requests.size()) return "bulkCreateDirectory count";
      for (size_t i = 0; i < r.responses.size(); ++i) {
        if (r.responses[i].status.code != 0) {
          return "createDirectory " + dirs.requests[i].absolute_path + ": " +
                 r.responses[i].status.message;
        }
      }
    }

    // Files at their final length.
    vxa::BulkPrepareWriteRequest prepare;
    prepare.context = Context();
    std::map<std::pair<int64_t, int64_t>, std::string> group_first;
    vxa::BulkCreateHardlinkRequest hardlinks;
    hardlinks.context = Context();
    for (const auto& [rel, entry] : catalog) {
      if (!IsReg(entry.stat)) continue;
      if (!entry.read) {
        auto it = group_first.find({entry.stat.device_num, entry.stat.inode_num});
        if (it == group_first.end()) return "'" + rel + "': unread file outside any group";
        vxa::CreateHardlinkRequest h;
        h.context = Context();
        h.source = Join(dest, rel);
        h.destination = Join(dest, it->second);
        hardlinks.requests.push_back(h);
        continue;
      }
      group_first[{entry.stat.device_num, entry.stat.inode_num}] = rel;
      vxa::PrepareWriteRequest p;
      p.path = Join(dest, rel);
      p.size = entry.stat.size;
      prepare.prepare_requests.push_back(p);
    }
    if (!prepare.prepare_requests.empty()) {
      vxa::BulkPrepareWriteResponse r;
      fileset_.handleBulkPrepareWrite(r, prepare);
      if (r.status.code != 0) return "handleBulkPrepareWrite: " + r.status.message;
      if (r.prepare_responses.size() != prepare.prepare_requests.size()) {
        return "handleBulkPrepareWrite count";
      }
      for (size_t i = 0; i < r.prepare_responses.size(); ++i) {
        if (r.prepare_responses[i].code != 0) {
          return "prepare " + prepare.prepare_requests[i].path + ": " +
                 r.prepare_responses[i].message;
        }
      }
    }

    // Data extents, a few per write request, several requests per call.
    std::vector<vxa::WriteRequest> writes;
    for (const auto& [rel, entry] : catalog) {
      if (!IsReg(entry.stat) || !entry.read) continue;
      std::vector<const utils::FileExtent*> data;
      for (const auto& e : entry.extents) {
        if (!e.is_hole) data.push_back(&e);
      }
      for (size_t i = 0; i < data.size();) {
        vxa::WriteRequest w;
        w.context = Context();
        w.file_path = Join(dest, rel);
        w.create_new = false;
        w.whole_file_length = entry.stat.size;
        for (size_t n = 0; i < data.size() && n < 4; ++n, ++i) w.extents_data.push_back(*data[i]);
        w.is_last_extent = i == data.size();
        writes.push_back(std::move(w));
      }
    }
    for (size_t first = 0; first < writes.size();) {
      vxa::BulkWriteRequest request;
      request.context = Context();
      int64_t bytes = 0;
      while (first < writes.size() && (request.write_requests.empty() || bytes < call_bytes)) {
        for (const auto& e : writes[first].extents_data) {
          bytes += static_cast<int64_t>(e.data.size());
        }
        request.write_requests.push_back(std::move(writes[first]));
        ++first;
      }
      vxa::BulkWriteResponse r;
      fileset_.handleBulkWrite(r, request);
      if (r.status.code != 0) return "handleBulkWrite: " + r.status.message;
      if (r.write_responses.size() != request.write_requests.size()) return "handleBulkWrite count";
      for (size_t i = 0; i < r.write_responses.size(); ++i) {
        if (r.write_responses[i].status.code != 0) {
          return "write " + request.write_requests[i].file_path + ": " +
                 r.write_responses[i].status.message;
        }
      }
    }

    if (!hardlinks.requests.empty()) {
      vxa::BulkCreateHardlinkResponse r;
      fileset_.bulkCreateHardlink(r, hardlinks);
      if (r.status.code != 0) return "bulkCreateHardlink: " + r.status.message;
      if (r.responses.size() != hardlinks.requests.size()) return "bulkCreateHardlink count";
      for (size_t i = 0; i < r.responses.size(); ++i) {
        if (r.responses[i].status.code != 0) {
          return "hard link " + hardlinks.requests[i].source + ": " + r.responses[i].status.message;
        }
      }
    }

    vxa::BulkCreateSymlinkRequest symlinks;
    symlinks.context = Context();
    for (const auto& [rel, entry] : catalog) {
      if (!IsLink(entry.stat)) continue;
      vxa::CreateSymlinkRequest s;
      s.context = Context();
      s.source = Join(dest, rel);
      s.target = entry.stat.link_path;
      symlinks.requests.push_back(s);
    }
    if (!symlinks.requests.empty()) {
      vxa::BulkCreateSymlinkResponse r;
      fileset_.bulkCreateSymlink(r, symlinks);
      if (r.status.code != 0) return "bulkCreateSymlink: " + r.status.message;
      if (r.responses.size() != symlinks.requests.size()) return "bulkCreateSymlink count";
      for (size_t i = 0; i < r.responses.size(); ++i) {
        if (r.responses[i].status.code != 0) {
          return "symlink " + symlinks.requests[i].source + ": " + r.responses[i].status.message;
        }
      }
    }

    // Metadata: files and links, then directories deepest first.
    vxa::RestoreBulkStatRequest stats;
    stats.context = Context();
    std::vector<vxa::RestoreStatRequest> dir_stats;
    for (const auto& [rel, entry] : catalog) {
      if (IsReg(entry.stat) && !entry.read) continue;  // its group's first name carries it
      vxa::RestoreStatRequest s;
      s.path = Join(dest, rel);
      s.stat = entry.stat;
      if (IsDir(entry.stat)) {
        dir_stats.push_back(s);
      } else {
        stats.items.push_back(s);
      }
    }
    stats.items.insert(stats.items.end(), dir_stats.rbegin(), dir_stats.rend());
    vxa::RestoreBulkStatResponse r;
    fileset_.restoreBulkStat(r, stats);
    if (r.status.code != 0) return "restoreBulkStat: " + r.status.message;
    if (r.item_status.size() != stats.items.size()) return "restoreBulkStat count";
    for (size_t i = 0; i < r.item_status.size(); ++i) {
      if (r.item_status[i].code != 0) {
        return "metadata of " + stats.items[i].path + ": " + r.item_status[i].message;
      }
    }
    return FlushDescriptors();
  }

 private:
  vxa_test::Client agent_conn_;
  vxa_test::Client fileset_conn_;
  vxa::BackupAgentClient agent_;
  vxa::BackupAgentFilesetClient fileset_;
  std::string job_id_;
};

// Checks every file read in catalog against the source under root (see
// CheckExtents; earlier passes' extents come first, so only whole_cover
// passes are checked this way).
inline std::string CheckCatalog(const std::string& root, const Catalog& catalog,
                                const ReadOptions& options, int64_t* data_bytes) {
  for (const auto& [rel, entry] : catalog) {
    if (!entry.read) continue;
    std::set<int64_t> blocks;
    const std::string error = CheckExtents(Join(root, rel), entry.extents, true,
                                           options.fingerprinted(rel), data_bytes, &blocks);
    if (!error.empty()) return error;
  }
  return "";
}

// ---- the agent under test ----

// host_agent on an unused port with its directories in dir and the test
// kit's certificates.
class RunningAgent {
 public:
  explicit RunningAgent(const std::string& dir, const std::vector<std::string>& extra = {})
      : port_(vxa_test::UnusedPort()) {
    std::vector<std::string> args = vxa_test::SandboxFlags(dir);
    for (const auto& f : vxa_test::TlsFlags()) args.push_back(f);
    args.push_back("--port=" + std::to_string(port_));
    for (const auto& f : extra) args.push_back(f);
    process_ = std::make_unique<vxa_test::AgentProcess>(args, dir + "/agent.log");
    listening_ = vxa_test::WaitForPort(port_, std::chrono::seconds(90));
  }
  bool listening() const { return listening_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string Log() const { return process_->Log(); }

 private:
  int port_;
  bool listening_ = false;
  std::unique_ptr<vxa_test::AgentProcess> process_;
};

}  // namespace vxa_e2e
