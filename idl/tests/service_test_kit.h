// Test kit for the tests of a generated Thrift service, its plain and
// concurrent clients and its processor, shared by the services whose test
// helpers describe them as a Service record:
//   struct Service {
//     using If = ...; using Null = ...;   // the generated interface and Null
//     template <typename Visit> static void ForEachMethod(Visit&& visit);
//   };
// ForEachMethod calls visit(name, &If::method) for every method in interface
// order; every method has the form void m(Response&, const Request&).
//
// - RecordingHandler<Null>: the base of a handler that records every call
//   (method name and request bytes) and answers like Null; ThrowIn makes a
//   method throw std::runtime_error, DelayIn makes it sleep first. The
//   service's handler overrides every method with one line calling Record.
// - Marked, Tag, Args, Call: a response told apart by its status message, a
//   request told apart by its context's ndc tag, and call bodies and messages.
// - MemoryClient<Client>: a plain or concurrent client that reads given reply
//   bytes and writes into a buffer of its own; ExpectDead checks that a dead
//   concurrent client fails a call without writing.
// - Process/ProcessAll and ExceptionThenNext: messages run through a
//   processor and its output taken apart; CountingHandlerFactory counts the
//   handlers a processor factory takes and gives back.
// - The Expect... routines: checks that the tests of every such service make
//   alike, with the methods, requests and texts given by the caller.
// Header-only, so that only the tests that include it pay for it.
#pragma once

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common_types.h"
#include "testing/wire_kit.h"

namespace service_test {

// The Thrift names that the tests of a service speak, so that a test's
// using-directive brings them along.
using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

// The status code of a response left as constructed.
constexpr int32_t kNeverSet = 268435455;
// The first sequence id the Thrift runtime's concurrent client issues.
constexpr int32_t kFirstId = 2147483637;
// What a concurrent client throws once it is dead.
constexpr char kDead[] = "this client died on another thread, and is now in an unusable state";

// The method names of a Service, in interface order.
template <typename Service>
std::vector<std::string> MethodNamesOf() {
  std::vector<std::string> names;
  Service::ForEachMethod([&](const char* name, auto) { names.push_back(name); });
  return names;
}

// Request and response types of a method pointer void (If::*)(Response&,
// const Request&).
template <typename Method>
struct MethodTypes;
template <typename If, typename Resp, typename Req>
struct MethodTypes<void (If::*)(Resp&, const Req&)> {
  using Request = Req;
  using Response = Resp;
};

template <typename Null>
class RecordingHandler : virtual public Null {
 public:
  using NullHandler = Null;

  void ThrowIn(const std::string& method, const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    throw_text_[method] = text;
  }
  void DelayIn(const std::string& method, std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    delay_[method] = d;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // The request of the last call, as its binary-protocol bytes.
  std::string LastRequestBytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_request_;
  }

 protected:
  // Records a call of `method`, then sleeps or throws as asked.
  template <typename Request>
  void Record(const std::string& method, const Request& request) {
    std::string bytes = testing_kit::Serialize(request);
    std::string text;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(method);
      last_request_ = std::move(bytes);
      auto t = throw_text_.find(method);
      if (t != throw_text_.end()) text = t->second;
      auto d = delay_.find(method);
      if (d != delay_.end()) delay = d->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!text.empty()) throw std::runtime_error(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string last_request_;
  std::map<std::string, std::string> throw_text_;
  std::map<std::string, std::chrono::milliseconds> delay_;
};

// A response with status OK and `text` as its message.
template <typename Response>
Response Marked(const std::string& text) {
  Response r;
  r.status.__set_code(common::StatusCode::OK);
  r.status.__set_message(text);
  return r;
}

template <typename T, typename = void>
struct HasContext : std::false_type {};
template <typename T>
struct HasContext<T, std::void_t<decltype(std::declval<T&>().context)>> : std::true_type {};

// Marks a request's context (that of its request_base where the request
// keeps it there) with `tag`, so that calls are told apart on the wire.
template <typename Request>
void Tag(Request& r, const std::string& tag) {
  if constexpr (HasContext<Request>::value) {
    r.context.__set_ndc_tag(tag);
  } else {
    r.request_base.context.__set_ndc_tag(tag);
  }
}

// The body of a call: an argument struct whose field 1 holds `request`.
template <typename Request>
std::string Args(const Request& request) {
  return testing_kit::ArgsBody(testing_kit::Serialize(request));
}

template <typename Request>
std::string Call(const std::string& name, int32_t seqid, const Request& request) {
  return testing_kit::Message(name, T_CALL, seqid, Args(request));
}

// A reply message to `name` whose field 0 holds `response`.
template <typename Response>
std::string Reply(const std::string& name, int32_t seqid, const Response& response) {
  return testing_kit::Message(name, T_REPLY, seqid, testing_kit::ResultBody(response));
}

// ---- Clients ----------------------------------------------------------------

template <typename Client>
using IsConcurrentClient =
    std::is_constructible<Client, std::shared_ptr<apache::thrift::protocol::TProtocol>,
                          std::shared_ptr<apache::thrift::protocol::TProtocol>,
                          std::shared_ptr<apache::thrift::async::TConcurrentClientSyncInfo>>;

// A client that reads `replies` and writes into a buffer of its own.
template <typename Client>
struct MemoryClient {
  explicit MemoryClient(const std::string& replies)
      : MemoryClient(testing_kit::MakeBuffer(replies), IsConcurrentClient<Client>()) {}
  std::string Written() const { return out->getBufferAsString(); }

  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> in;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> out;
  Client client;

 private:
  MemoryClient(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> replies, std::false_type)
      : in(std::move(replies)),
        out(testing_kit::MakeBuffer()),
        client(std::make_shared<TBinaryProtocol>(in), std::make_shared<TBinaryProtocol>(out)) {}
  MemoryClient(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> replies, std::true_type)
      : in(std::move(replies)),
        out(testing_kit::MakeBuffer()),
        client(std::make_shared<TBinaryProtocol>(in), std::make_shared<TBinaryProtocol>(out),
               std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>()) {}
};

// Expects `call` to fail because the client is dead, without writing.
template <typename Client, typename Call>
void ExpectDead(MemoryClient<Client>& c, Call call) {
  const std::string before = c.Written();
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
    EXPECT_STREQ(e.what(), kDead);
  }
  EXPECT_EQ(c.Written(), before);
}

// For every method of Service, on a plain client: the call message (bare
// name, type call, id 0 on every call, the tagged request as field 1), the
// reply read into the caller's response whatever its id, and a reply without
// field 0 failing with the method's own missing-result text.
template <typename Service, typename Client>
void ExpectEveryMethodCallsAndReadsItsReply() {
  std::string replies;
  int32_t reply_id = 900;
  Service::ForEachMethod([&](const char* name, auto method) {
    using Response = typename MethodTypes<decltype(method)>::Response;
    replies += Reply(name, reply_id++, Marked<Response>(name));
    replies +=
        testing_kit::Message(name, T_REPLY, reply_id++, testing_kit::WireBuilder().Stop().bytes());
  });
  MemoryClient<Client> c(replies);
  std::string expected_out;
  Service::ForEachMethod([&](const char* name, auto method) {
    using Types = MethodTypes<decltype(method)>;
    SCOPED_TRACE(name);
    typename Types::Request request;
    Tag(request, name);
    typename Types::Response response;
    (c.client.*method)(response, request);
    EXPECT_EQ(response, Marked<typename Types::Response>(name));
    typename Types::Response untouched;
    try {
      (c.client.*method)(untouched, request);
      ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
      EXPECT_EQ(std::string(e.what()), std::string(name) + " failed: unknown result");
    }
    expected_out += Call(name, 0, request) + Call(name, 0, request);
  });
  EXPECT_EQ(testing_kit::ToHex(c.Written()), testing_kit::ToHex(expected_out));
  EXPECT_EQ(c.in->available_read(), 0u);
}

// An exception reply the client reads, as the exception it must throw.
struct ExpectedThrow {
  int type;
  std::string text;
};

// Three calls of `method` on `c`, whose replies are two exception replies
// and then a reply marked `ok`: the first two throw as `first` and `second`
// and leave the response untouched; the third fills it.
template <typename Client, typename Method>
void ExpectExceptionRepliesThenReply(MemoryClient<Client>& c, Method method,
                                     const ExpectedThrow& first, const ExpectedThrow& second,
                                     const std::string& ok) {
  using Types = MethodTypes<Method>;
  typename Types::Response resp = Marked<typename Types::Response>("before");
  for (const ExpectedThrow* expected : {&first, &second}) {
    try {
      (c.client.*method)(resp, typename Types::Request());
      ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
      EXPECT_EQ(e.getType(), expected->type);
      EXPECT_EQ(std::string(e.what()), expected->text);
    }
  }
  EXPECT_EQ(resp, Marked<typename Types::Response>("before"));
  (c.client.*method)(resp, typename Types::Request());
  EXPECT_EQ(resp, Marked<typename Types::Response>(ok));
}

// A plain client reading `foreign` (a reply meant for another call) for a
// call of `method`: the message is consumed whole and the call fails with
// invalid data, the response untouched; a call of `next_method` then reads
// the message after it, a reply marked "next".
template <typename Client, typename Method, typename NextMethod>
void ExpectForeignReplyConsumed(const std::string& foreign, Method method,
                                const std::string& next_name, NextMethod next_method) {
  using Types = MethodTypes<Method>;
  using NextTypes = MethodTypes<NextMethod>;
  MemoryClient<Client> c(foreign +
                         Reply(next_name, 1, Marked<typename NextTypes::Response>("next")));
  typename Types::Response resp;
  try {
    (c.client.*method)(resp, typename Types::Request());
    ADD_FAILURE() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
  }
  EXPECT_EQ(resp, typename Types::Response());
  typename NextTypes::Response next;
  (c.client.*next_method)(next, typename NextTypes::Request());
  EXPECT_EQ(next, Marked<typename NextTypes::Response>("next"));
}

// A reply that kills a concurrent client: what it is, its bytes, and the
// exception the call gets.
struct KillingReply {
  const char* what;
  std::string reply;
  bool protocol;     // TProtocolException, else TApplicationException
  int type;          // the exception's type
  const char* text;  // its what(); nullptr: not checked
};

// A call of `method` on a concurrent client reading `k.reply` fails as `k`
// says; the client is then dead for a later call (`later`, given the
// client) and a later send (`later_send`).
template <typename Client, typename Method, typename Later, typename LaterSend>
void ExpectReplyKillsTheClient(const KillingReply& k, Method method, Later later,
                               LaterSend later_send) {
  using Types = MethodTypes<Method>;
  SCOPED_TRACE(k.what);
  MemoryClient<Client> c(k.reply);
  typename Types::Response resp;
  try {
    (c.client.*method)(resp, typename Types::Request());
    ADD_FAILURE() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_TRUE(k.protocol);
    EXPECT_EQ(e.getType(), k.type);
    if (k.text != nullptr) {
      EXPECT_STREQ(e.what(), k.text);
    }
  } catch (const TApplicationException& e) {
    EXPECT_FALSE(k.protocol);
    EXPECT_EQ(e.getType(), k.type);
    if (k.text != nullptr) {
      EXPECT_STREQ(e.what(), k.text);
    }
  }
  ExpectDead(c, [&] { later(c.client); });
  ExpectDead(c, [&] { later_send(c.client); });
}

// ---- Processors -------------------------------------------------------------

struct Processed {
  bool ok = false;
  std::string out;
};

// Runs up to `messages` messages of `in_bytes` through `p`, stopping at the
// first process() that fails.
inline Processed ProcessAll(apache::thrift::TProcessor& p, const std::string& in_bytes,
                            int messages) {
  auto in = testing_kit::MakeBuffer(in_bytes);
  auto out = testing_kit::MakeBuffer();
  auto iprot = std::make_shared<TBinaryProtocol>(in);
  auto oprot = std::make_shared<TBinaryProtocol>(out);
  Processed r;
  for (int i = 0; i < messages; ++i) {
    r.ok = p.process(iprot, oprot, nullptr);
    if (!r.ok) break;
  }
  r.out = out->getBufferAsString();
  return r;
}
inline Processed Process(apache::thrift::TProcessor& p, const std::string& in_bytes) {
  return ProcessAll(p, in_bytes, 1);
}

// Splits the output of ProcessAll after an exception reply: the exception
// and the message that follows it.
inline std::pair<testing_kit::ParsedMessage, testing_kit::ParsedMessage> ExceptionThenNext(
    const std::string& out) {
  const testing_kit::ParsedMessage first = testing_kit::ParseMessage(out);
  auto rest = testing_kit::MakeBuffer(first.body);
  TBinaryProtocol proto(rest);
  TApplicationException skip;
  skip.read(&proto);
  testing_kit::ParsedMessage exception = first;
  exception.body = first.body.substr(0, first.body.size() - rest->available_read());
  return {exception, testing_kit::ParseMessage(rest->getBufferAsString())};
}

// Expects `m` to be a message of `type` to `name` under `seqid` with `body`.
inline void ExpectMessage(const testing_kit::ParsedMessage& m, const std::string& name,
                          apache::thrift::protocol::TMessageType type, int32_t seqid,
                          const std::string& body) {
  EXPECT_EQ(m.name, name);
  EXPECT_EQ(m.type, type);
  EXPECT_EQ(m.seqid, seqid);
  EXPECT_EQ(testing_kit::ToHex(m.body), testing_kit::ToHex(body));
}

// Every method of Service reaches its own handler operation with the request
// sent and answers field 0 holding the response as constructed, under the
// bare name and the call's id (ids counting up from first_seqid); the handler
// saw the methods in interface order.
template <typename Service, typename Handler>
void ExpectEveryMethodAnswersTheDefaultResponse(apache::thrift::TProcessor& processor,
                                                const Handler& handler, int32_t first_seqid) {
  int32_t seqid = first_seqid;
  Service::ForEachMethod([&](const char* name, auto method) {
    using Types = MethodTypes<decltype(method)>;
    SCOPED_TRACE(name);
    typename Types::Request request;
    Tag(request, name);
    const Processed r = Process(processor, Call(name, seqid, request));
    ASSERT_TRUE(r.ok);
    ExpectMessage(testing_kit::ParseMessage(r.out), name, T_REPLY, seqid,
                  testing_kit::ResultBody(typename Types::Response()));
    EXPECT_EQ(typename Types::Response().status.code, kNeverSet);
    ASSERT_FALSE(handler.Calls().empty());
    EXPECT_EQ(handler.Calls().back(), name);
    EXPECT_EQ(testing_kit::ToHex(handler.LastRequestBytes()),
              testing_kit::ToHex(testing_kit::Serialize(request)));
    ++seqid;
  });
  EXPECT_EQ(handler.Calls(), MethodNamesOf<Service>());
}

// Argument structs that carry no usable request (field 1 missing, of
// another type, or only other ids), named for a trace.
inline std::vector<std::pair<const char*, std::string>> ArgumentsWithoutRequest() {
  using testing_kit::kI32;
  using testing_kit::kI64;
  using testing_kit::kString;
  using testing_kit::kStruct;
  using testing_kit::WireBuilder;
  return {
      {"stop only", WireBuilder().Stop().bytes()},
      {"field 1 an i32", WireBuilder().Field(kI32, 1).I32(5).Stop().bytes()},
      {"field 1 a string", WireBuilder().Field(kString, 1).String("x").Stop().bytes()},
      {"other ids only, a string and a struct", WireBuilder()
                                                    .Field(kString, 2)
                                                    .String("x")
                                                    .Field(kStruct, 7)
                                                    .Field(kI64, 1)
                                                    .I64(9)
                                                    .Stop()
                                                    .Stop()
                                                    .bytes()},
      {"other ids only, a struct and an i64 as field 0", WireBuilder()
                                                             .Field(kStruct, 2)
                                                             .Field(kI32, 2)
                                                             .I32(1)
                                                             .Stop()
                                                             .Field(kI64, 0)
                                                             .I64(3)
                                                             .Stop()
                                                             .bytes()},
  };
}

// Calls of method `name` (`method`) with each of ArgumentsWithoutRequest():
// the handler is called with a default request and the reply carries field 0
// with the default response.
template <typename Handler, typename Method>
void ExpectDefaultRequestWithoutArgument(apache::thrift::TProcessor& processor,
                                         const Handler& handler, const std::string& name, Method) {
  using Types = MethodTypes<Method>;
  for (const auto& c : ArgumentsWithoutRequest()) {
    SCOPED_TRACE(c.first);
    const Processed r = Process(processor, testing_kit::Message(name, T_CALL, 3, c.second));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(handler.LastRequestBytes(), testing_kit::Serialize(typename Types::Request()));
    const testing_kit::ParsedMessage reply = testing_kit::ParseMessage(r.out);
    EXPECT_EQ(reply.type, T_REPLY);
    EXPECT_EQ(testing_kit::ToHex(reply.body),
              testing_kit::ToHex(testing_kit::ResultBody(typename Types::Response())));
  }
}

// A call under `name` (not a method of the processor's service) with id 41,
// followed by a call of method `next_name` with id 42: the first is answered
// with an unknown-method exception naming it, and the stream goes on to
// answer the second with `next_result`.
template <typename Request, typename NextRequest>
void ExpectUnknownNameAnswered(apache::thrift::TProcessor& processor, const std::string& name,
                               const Request& request, const std::string& next_name,
                               const NextRequest& next_request, const std::string& next_result) {
  SCOPED_TRACE(name);
  const Processed r =
      ProcessAll(processor, Call(name, 41, request) + Call(next_name, 42, next_request), 2);
  ASSERT_TRUE(r.ok);
  const auto msgs = ExceptionThenNext(r.out);
  ExpectMessage(msgs.first, name, T_EXCEPTION, 41,
                testing_kit::ExceptionBody(TApplicationException::UNKNOWN_METHOD,
                                           "Invalid method name: '" + name + "'"));
  ExpectMessage(msgs.second, next_name, T_REPLY, 42, next_result);
}

// Messages that are not calls (reply and exception messages) end the
// connection with nothing written.
template <typename Request>
void ExpectNonCallsUnanswered(apache::thrift::TProcessor& processor, const std::string& name,
                              const Request& request) {
  for (auto type : {T_REPLY, T_EXCEPTION}) {
    const Processed r = Process(processor, testing_kit::Message(name, type, 5, Args(request)));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
  }
}

// Arguments nested beyond the protocol's limit fail the call of `name` with
// a depth-limit error and no reply.
inline void ExpectNestingBeyondTheLimitFails(apache::thrift::TProcessor& processor,
                                             const std::string& name) {
  const std::string body = testing_kit::WireBuilder()
                               .Field(testing_kit::kStruct, 1)
                               .Field(testing_kit::kStruct, 99)
                               .NestedStructs(200, 1)
                               .Stop()
                               .Stop()
                               .bytes();
  try {
    Process(processor, testing_kit::Message(name, T_CALL, 1, body));
    ADD_FAILURE() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
}

// A handler factory (IfFactory of the service) that hands out a new Handler
// per processor, or null, and counts what it hands out and takes back.
template <typename IfFactory, typename Handler>
class CountingHandlerFactory : public IfFactory {
 public:
  using If = typename IfFactory::Handler;
  explicit CountingHandlerFactory(bool give_null) : give_null_(give_null) {}
  If* getHandler(const apache::thrift::TConnectionInfo&) override {
    ++given;
    return give_null_ ? nullptr : new Handler();
  }
  void releaseHandler(If* handler) override {
    ++released;
    delete handler;
  }
  int given = 0;
  int released = 0;

 private:
  bool give_null_;
};

// The generated argument records of a method: an empty result writes only
// its stop byte, and args and pargs holding `request` write the call body.
template <typename Result, typename ArgsRecord, typename PargsRecord, typename Request>
void ExpectArgumentRecordsAgree(const Request& request) {
  using testing_kit::Serialize;
  using testing_kit::ToHex;
  EXPECT_EQ(ToHex(Serialize(Result())), "00");
  ArgsRecord args;
  args.request = request;
  PargsRecord pargs;
  pargs.request = &request;
  EXPECT_EQ(ToHex(Serialize(args)), ToHex(Serialize(pargs)));
  EXPECT_EQ(ToHex(Serialize(pargs)), ToHex(Args(request)));
}

}  // namespace service_test
