// The request profile context of the calling thread.
//
// While a thread serves a request it carries the request's context: a
// common::RequestContext (NDC tag, job context, ...) and, for jobs that
// profile their files on the distributed file system, a shared map from file
// uuid to zore::ProfileEntry. A handler enters it with ScopedProfileContext,
// which also pushes the request's NDC tag; code deeper down reads it with the
// free functions below. Contexts do not nest: the outermost scope that
// installs one owns it, later offers are logged (verbose 2) and dropped, and
// only the owner removes it. Work moved to another thread carries the
// context only through GetProfileContext and the unique_ptr form of the
// scope. All state is thread-local and unlocked; a profile map may be shared
// between threads and is only read here.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <gflags/gflags.h>

#include "common_types.h"
#include "utils/ndc.h"
#include "utils/scoped_cpu_usage.h"

DECLARE_bool(scoped_profile_context_override_stack_trace);

namespace zore {

// What the distributed file system tells a job about one of its files.
struct ProfileEntry {
  int job_type = 0;  // the job type number (utils::JobTypeMap)
  bool profiling_enabled = false;
};

}  // namespace zore

namespace utils {

// The key of the fallback entry of a profile map.
extern const char kUnknownProfileUuid[];

using ProfileMap = std::unordered_map<std::string, std::shared_ptr<zore::ProfileEntry>>;
using ProfileMapPtr = std::shared_ptr<ProfileMap>;

class ProfileContext {
 public:
  // A copy of the request context, no profile map.
  explicit ProfileContext(const common::RequestContext& request_context);
  // A fresh request context holding job_context and ndc_tag; the map is kept
  // only when job_context.profile is true.
  ProfileContext(const common::JobContext& job_context, ProfileMapPtr profile_map,
                 const std::string& ndc_tag);
  ProfileContext(const common::JobContext& job_context, const std::string& ndc_tag);
  ProfileContext(const ProfileContext& other) = default;
  // Copies the request context, and the map only when other has one.
  ProfileContext& operator=(const ProfileContext& other);

  const common::RequestContext& request_context() const { return request_context_; }
  common::RequestContext* mutable_request_context() { return &request_context_; }
  const ProfileMapPtr& profile_map() const { return profile_map_; }
  void set_profile_map(ProfileMapPtr map) { profile_map_ = std::move(map); }

 private:
  common::RequestContext request_context_;
  ProfileMapPtr profile_map_;
};

class ScopedProfileContext {
 public:
  // From the agent's request context record (any record with ndc_tag and an
  // optional job_context): a fresh request context with that tag and job
  // context; nothing else is copied.
  template <typename AgentRequestContext,
            typename = decltype(std::declval<const AgentRequestContext&>().__isset.job_context),
            typename = std::enable_if_t<
                !std::is_same<std::decay_t<AgentRequestContext>, common::RequestContext>::value>>
  explicit ScopedProfileContext(const AgentRequestContext& context)
      : log_context_(context.ndc_tag) {
    common::RequestContext rc;
    rc.ndc_tag = context.ndc_tag;
    if (context.__isset.job_context) rc.__set_job_context(context.job_context);
    Enter(std::make_unique<ProfileContext>(rc));
  }
  explicit ScopedProfileContext(const common::RequestContext& context);
  // The tag pushed (and stored) is ndc_tag + "," + suffix.
  ScopedProfileContext(const common::RequestContext& context, const std::string& suffix);
  ScopedProfileContext(const common::JobContext& job_context, ProfileMapPtr profile_map,
                       const std::string& ndc_tag);
  ScopedProfileContext(const common::JobContext& job_context, const std::string& ndc_tag);
  // A job context with only job_type set; no NDC tag.
  explicit ScopedProfileContext(const std::string& job_type);
  explicit ScopedProfileContext(const char* job_type)
      : ScopedProfileContext(std::string(job_type)) {}
  // A copy of *context; nothing at all when it is empty.
  explicit ScopedProfileContext(const std::unique_ptr<ProfileContext>& context);

  ~ScopedProfileContext();
  ScopedProfileContext(const ScopedProfileContext&) = delete;
  ScopedProfileContext& operator=(const ScopedProfileContext&) = delete;

  // Offers context to the thread: an empty job type is refused with a
  // WARNING; a thread that already has a context keeps it. When the offer is
  // taken this scope owns the thread's context. Whatever is offered, a scope
  // ends by restoring what it found: a scope made on a thread without a
  // context leaves it without one, a scope made inside another's context
  // leaves that context in place.
  void SetThreadLocalContext(std::unique_ptr<ProfileContext> context);
  void SetThreadLocalContext(const common::RequestContext& context);

  bool owns_context() const { return owns_context_; }

 private:
  void Enter(std::unique_ptr<ProfileContext> context);
  static bool ThreadHasContext();

  ScopedLogContext log_context_;
  bool had_context_ = ThreadHasContext();  // set before any constructor body runs
  bool owns_context_ = false;
  std::unique_ptr<ScopedCpuUsage> cpu_usage_;
};

// Copies the thread's request context into *out; false (out unchanged) when
// the thread has none.
bool GetRequestContext(common::RequestContext* out);
// A new copy of the thread's job context into *out when there is one that is
// set; false otherwise (out unchanged).
bool GetJobContext(std::unique_ptr<common::JobContext>* out);
// Copies the thread's job context into *out when set; otherwise sets only
// out->job_type to kMissingJobType.
void FillJobContext(common::JobContext* out);
// The job_type of the thread's context, or kMissingJobType.
std::string GetThreadLocalJobType();
// A new copy of the thread's context into *out; out unchanged when none.
void GetProfileContext(std::unique_ptr<ProfileContext>* out);
// Assigns the thread's context to *out; without one sets only out's ndc_tag
// to the thread's NDC text.
void GetProfileContextOrNdc(ProfileContext* out);
// Replaces the thread's context by a copy of context; belongs to no scope.
void SetThreadLocalProfileCtx(const ProfileContext& context);
// The profile entry for uuid, the fallback entry kUnknownProfileUuid, or
// null (with an ERROR ALERT line when the map lacks both). The entry stays
// owned by the map.
zore::ProfileEntry* GetThreadLocalProfileEntry(const std::string& uuid);

// Lends a profile map to the thread's context for the scope: set on entry
// when the context's job context is set and profiles; cleared on exit
// whenever the thread has a context.
class ScopedProfileMap {
 public:
  explicit ScopedProfileMap(ProfileMapPtr profile_map);
  ~ScopedProfileMap();
  ScopedProfileMap(const ScopedProfileMap&) = delete;
  ScopedProfileMap& operator=(const ScopedProfileMap&) = delete;
};

}  // namespace utils
