// BackupAgentMssqlProcessorFactory: one processor and one handler per call,
// each handler handed back to its handler factory exactly once when the
// processor's last reference goes; failures of the handler factory; null
// handlers; processors built directly around a handler.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TProcessor.h>
#include <thrift/transport/TBufferTransports.h>

#include "idl/tests/backup_agent_mssql_test_util.h"

namespace {

using apache::thrift::TConnectionInfo;
using apache::thrift::TProcessor;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using namespace testing_kit;
using namespace mssql_test;

// Hands out a new recording handler per request (or null, or throws) and
// records what comes back.
class CountingHandlerFactory : public vxa::BackupAgentMssqlIfFactory {
 public:
  enum class Mode { kNew, kNull, kThrow };
  explicit CountingHandlerFactory(Mode mode = Mode::kNew) : mode_(mode) {}
  ~CountingHandlerFactory() override {
    for (auto* h : given_) {
      bool back = false;
      for (auto* r : released_) back = back || r == h;
      if (!back) delete h;  // leak guard for failing tests
    }
  }

  vxa::BackupAgentMssqlIf* getHandler(const TConnectionInfo&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++get_calls_;
    if (mode_ == Mode::kThrow) throw std::runtime_error("no handler today");
    if (mode_ == Mode::kNull) return nullptr;
    auto* h = new RecordingMssqlHandler();
    given_.push_back(h);
    return h;
  }
  void releaseHandler(vxa::BackupAgentMssqlIf* handler) override {
    std::lock_guard<std::mutex> l(mu_);
    released_.push_back(handler);
    delete handler;
  }

  int get_calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return get_calls_;
  }
  std::vector<vxa::BackupAgentMssqlIf*> given() const {
    std::lock_guard<std::mutex> l(mu_);
    return given_;
  }
  std::vector<vxa::BackupAgentMssqlIf*> released() const {
    std::lock_guard<std::mutex> l(mu_);
    return released_;
  }

 private:
  mutable std::mutex mu_;
  Mode mode_;
  int get_calls_ = 0;
  std::vector<vxa::BackupAgentMssqlIf*> given_;
  std::vector<vxa::BackupAgentMssqlIf*> released_;
};

TConnectionInfo NoConnection() {
  TConnectionInfo info;
  return info;
}

// One call of groupFetchProgress through `p`; true when it was answered.
bool ServesACall(TProcessor& p) {
  const std::string args = WireBuilder()
                               .Field(kStruct, 1)
                               .Raw(Serialize(vxa::GroupFetchProgressRequest()))
                               .Stop()
                               .bytes();
  auto in = MakeBuffer(Message("groupFetchProgress", T_CALL, 1, args));
  auto out = MakeBuffer();
  if (!p.process(std::make_shared<TBinaryProtocol>(in), std::make_shared<TBinaryProtocol>(out),
                 nullptr))
    return false;
  const ParsedMessage reply = ParseMessage(out->getBufferAsString());
  return reply.type == T_REPLY && reply.name == "groupFetchProgress";
}

TEST(MssqlProcessorFactory, HandlerGoesBackOnceWhenTheLastProcessorReferenceGoes) {
  auto handlers = std::make_shared<CountingHandlerFactory>();
  vxa::BackupAgentMssqlProcessorFactory factory(handlers);
  const long before = handlers.use_count();

  std::shared_ptr<TProcessor> p = factory.getProcessor(NoConnection());
  ASSERT_NE(p, nullptr);
  EXPECT_NE(dynamic_cast<vxa::BackupAgentMssqlProcessor*>(p.get()), nullptr);
  EXPECT_EQ(handlers->get_calls(), 1);
  // The handler's deleter holds one more reference to the handler factory.
  EXPECT_EQ(handlers.use_count(), before + 1);
  EXPECT_TRUE(ServesACall(*p));

  std::shared_ptr<TProcessor> copy = p;
  p.reset();
  EXPECT_TRUE(handlers->released().empty());
  copy.reset();
  ASSERT_EQ(handlers->released().size(), 1u);
  EXPECT_EQ(handlers->released()[0], handlers->given()[0]);
  EXPECT_EQ(handlers.use_count(), before);
}

TEST(MssqlProcessorFactory, EachCallMakesItsOwnProcessorAndHandler) {
  auto handlers = std::make_shared<CountingHandlerFactory>();
  vxa::BackupAgentMssqlProcessorFactory factory(handlers);
  const TConnectionInfo info = NoConnection();
  auto a = factory.getProcessor(info);
  auto b = factory.getProcessor(info);
  EXPECT_NE(a, b);
  EXPECT_EQ(handlers->get_calls(), 2);
  ASSERT_EQ(handlers->given().size(), 2u);
  EXPECT_NE(handlers->given()[0], handlers->given()[1]);
  b.reset();
  ASSERT_EQ(handlers->released().size(), 1u);
  EXPECT_EQ(handlers->released()[0], handlers->given()[1]);
  a.reset();
  ASSERT_EQ(handlers->released().size(), 2u);
  EXPECT_EQ(handlers->released()[1], handlers->given()[0]);
}

TEST(MssqlProcessorFactory, ProcessorsOutliveTheFactory) {
  auto handlers = std::make_shared<CountingHandlerFactory>();
  std::weak_ptr<CountingHandlerFactory> watch = handlers;
  auto* raw = handlers.get();
  auto factory = std::make_unique<vxa::BackupAgentMssqlProcessorFactory>(std::move(handlers));
  auto a = factory->getProcessor(NoConnection());
  auto b = factory->getProcessor(NoConnection());
  factory.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(ServesACall(*a));
  a.reset();
  EXPECT_EQ(raw->released().size(), 1u);
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(ServesACall(*b));
  b.reset();
  // The last handback drops the last reference to the handler factory.
  EXPECT_TRUE(watch.expired());
}

TEST(MssqlProcessorFactory, FailingHandlerFactoryMakesNoProcessor) {
  auto handlers = std::make_shared<CountingHandlerFactory>(CountingHandlerFactory::Mode::kThrow);
  vxa::BackupAgentMssqlProcessorFactory factory(handlers);
  const long before = handlers.use_count();
  try {
    factory.getProcessor(NoConnection());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no handler today");
  }
  EXPECT_EQ(handlers->get_calls(), 1);
  EXPECT_TRUE(handlers->released().empty());
  EXPECT_EQ(handlers.use_count(), before);
}

TEST(MssqlProcessorFactory, NullHandlerGetsAProcessorAndIsNeverHandedBack) {
  auto handlers = std::make_shared<CountingHandlerFactory>(CountingHandlerFactory::Mode::kNull);
  vxa::BackupAgentMssqlProcessorFactory factory(handlers);
  auto p = factory.getProcessor(NoConnection());
  EXPECT_NE(p, nullptr);
  p.reset();
  EXPECT_EQ(handlers->get_calls(), 1);
  EXPECT_TRUE(handlers->released().empty());
}

// host_agent's way: one processor around one handler, no handler factory.
TEST(MssqlProcessorFactory, DirectProcessorDropsItsHandlerReference) {
  auto handler = std::make_shared<RecordingMssqlHandler>();
  auto p = std::make_shared<vxa::BackupAgentMssqlProcessor>(handler);
  EXPECT_EQ(handler.use_count(), 2);
  EXPECT_TRUE(ServesACall(*p));
  p.reset();
  EXPECT_EQ(handler.use_count(), 1);
  EXPECT_EQ(handler->Calls(), std::vector<std::string>{"groupFetchProgress"});
}

}  // namespace
