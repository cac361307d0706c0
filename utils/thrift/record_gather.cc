/*
 * Implements an OpenSSL filter BIO whose state, a RecordGather, hangs on the BIO's data pointer
 * from Create to Destroy. Write either appends to the buffer or passes data on, and Drain empties
 * the buffer into the next BIO for both Write and a flush. Held bytes lie in [begin_, end_), and
 * older bytes go down before newer ones.
 */
#include "utils/thrift/record_gather.h"

#include <cstring>

namespace utils {
namespace thrift {

struct RecordGatherMethods {
  static RecordGather* State(BIO* b) { return static_cast<RecordGather*>(BIO_get_data(b)); }

  // Writes buffered bytes to the next BIO until none are left (true) or the
  // next BIO refuses (false, with its retry flags copied).
  static bool Drain(BIO* b, RecordGather* g) {
    BIO* next = BIO_next(b);
    while (g->begin_ < g->end_) {
      if (next == nullptr) return false;
      const size_t left = g->end_ - g->begin_;
      const int n = BIO_write(next, g->buffer_.get() + g->begin_,
                              static_cast<int>(left));
      if (n <= 0) {
        BIO_copy_next_retry(b);
        return false;
      }
      // A partial write moves begin_ on, so a retry resumes at the first unsent byte and repeats
      // none.
      g->begin_ += static_cast<size_t>(n);
    }
    g->begin_ = g->end_ = 0;
    return true;
  }

  static int Write(BIO* b, const char* data, int len) {
    RecordGather* g = State(b);
    BIO* next = BIO_next(b);
    BIO_clear_retry_flags(b);
    if (g == nullptr || next == nullptr || data == nullptr || len <= 0) return 0;
    const auto size = static_cast<size_t>(len);
    if (!g->gathering_ || size > RecordGather::kCapacity) {
      // Nothing of data is taken yet when this fails, so the caller can offer the same bytes
      // again.
      if (!Drain(b, g)) return -1;
      const int n = BIO_write(next, data, len);
      if (n <= 0) BIO_copy_next_retry(b);
      return n;
    }
    if (RecordGather::kCapacity - g->end_ < size) {
      const bool drained = Drain(b, g);
      if (!drained && !BIO_should_retry(b)) return -1;
      // A partial drain may still make room: with end_ at 260000 and 100000 bytes sent, 160000
      // move to the front and a 16384-byte record fits.
      if (g->begin_ > 0) {
        std::memmove(g->buffer_.get(), g->buffer_.get() + g->begin_, g->end_ - g->begin_);
        g->end_ -= g->begin_;
        g->begin_ = 0;
      }
      if (RecordGather::kCapacity - g->end_ < size) return -1;  // retry flags are set
      // The record is accepted now, so flags left by the partial drain must not make this success
      // look like a retry.
      BIO_clear_retry_flags(b);
    }
    if (!g->buffer_) g->buffer_.reset(new char[RecordGather::kCapacity]);
    std::memcpy(g->buffer_.get() + g->end_, data, size);
    g->end_ += size;
    return len;
  }

  static long Ctrl(BIO* b, int cmd, long num, void* ptr) {
    RecordGather* g = State(b);
    BIO* next = BIO_next(b);
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        BIO_clear_retry_flags(b);
        // The flush goes further down only once the buffer is empty; otherwise it would overtake
        // held bytes.
        if (g != nullptr && !Drain(b, g)) return -1;
        if (next == nullptr) return 1;
        {
          const long r = BIO_ctrl(next, cmd, num, ptr);
          if (r <= 0) BIO_copy_next_retry(b);
          return r;
        }
      case BIO_CTRL_WPENDING: {
        const long below = next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
        return below + static_cast<long>(g != nullptr ? g->buffered() : 0);
      }
      case BIO_CTRL_DUP:
        return 0;
      default:
        return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
    }
  }

  static long CallbackCtrl(BIO* b, int cmd, BIO_info_cb* fp) {
    BIO* next = BIO_next(b);
    return next != nullptr ? BIO_callback_ctrl(next, cmd, fp) : 0;
  }

  static int Create(BIO* b) {
    BIO_set_data(b, new RecordGather());
    BIO_set_init(b, 1);
    return 1;
  }

  static int Destroy(BIO* b) {
    if (b == nullptr) return 0;
    // Bytes still buffered are dropped here, not written; flush first to keep them.
    delete State(b);
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
  }

  struct Method {
    int type = 0;
    BIO_METHOD* method = nullptr;
  };

  static const Method& Get() {
    // Built once, on first use, and shared by all filters; a failure is kept too, leaving method
    // null for later calls.
    static const Method m = [] {
      Method made;
      const int index = BIO_get_new_index();
      if (index < 0) return made;
      made.type = index | BIO_TYPE_FILTER;
      made.method = BIO_meth_new(made.type, "TLS record gather");
      if (made.method == nullptr) return made;
      BIO_meth_set_write(made.method, Write);
      BIO_meth_set_ctrl(made.method, Ctrl);
      BIO_meth_set_callback_ctrl(made.method, CallbackCtrl);
      BIO_meth_set_create(made.method, Create);
      BIO_meth_set_destroy(made.method, Destroy);
      return made;
    }();
    return m;
  }
};

BIO* NewRecordGather() {
  const RecordGatherMethods::Method& m = RecordGatherMethods::Get();
  return m.method != nullptr ? BIO_new(m.method) : nullptr;
}

RecordGather* GatherOf(BIO* bio) {
  const RecordGatherMethods::Method& m = RecordGatherMethods::Get();
  // The type check must come before State(), whose cast is valid only for this filter's own data
  // pointer.
  if (bio == nullptr || m.method == nullptr || BIO_method_type(bio) != m.type) return nullptr;
  return RecordGatherMethods::State(bio);
}

}  // namespace thrift
}  // namespace utils
