// What a remote peer can make one of host_agent's RPC services read: a fuzz
// input is the byte stream of one connection after its framing, fed through
// the same binary protocol (with the server's string and container limits)
// into a multiplexed processor holding the one service under its registered
// name, answered by the service's do-nothing handler. Only the reading of
// messages and call arguments, and the writing of replies, is exercised:
// the handlers that act on the host are never reached. A service that its
// program serves alone, not multiplexed (boot_agent's BootstrapService), is
// fed to its bare processor the same way (VLM_PLAIN_SERVICE_FUZZER).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/Thrift.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/transport/TBufferTransports.h>

#include "utils/thrift/transport.h"

namespace fuzz {

// One processor per process, built on first use.
template <class Null, class Processor>
apache::thrift::TMultiplexedProcessor& ServiceProcessor(const std::string& name) {
  static apache::thrift::TMultiplexedProcessor* multiplexed = [&name] {
    auto* m = new apache::thrift::TMultiplexedProcessor;
    m->registerProcessor(name, std::make_shared<Processor>(std::make_shared<Null>()));
    return m;
  }();
  return *multiplexed;
}

// The bare processor of a service served alone, built on first use.
template <class Null, class Processor>
apache::thrift::TProcessor& PlainServiceProcessor() {
  static apache::thrift::TProcessor* processor = new Processor(std::make_shared<Null>());
  return *processor;
}

// Processes calls from data until it is used up or a call cannot be read.
inline void ProcessAll(apache::thrift::TProcessor& processor, const uint8_t* data, size_t size) {
  using apache::thrift::transport::TMemoryBuffer;
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size),
                                            TMemoryBuffer::OBSERVE);
  auto out = std::make_shared<TMemoryBuffer>();
  auto factory = utils::thrift::NewBinaryProtocolFactory();
  auto iprot = factory->getProtocol(in);
  auto oprot = factory->getProtocol(out);
  for (int calls = 0; calls < 64 && in->available_read() > 0; ++calls) {
    try {
      if (!processor.process(iprot, oprot, nullptr)) break;
    } catch (const apache::thrift::TException&) {
      // The server closes the connection, as after an unknown service name.
      break;
    }
    out->resetBuffer();
  }
}

}  // namespace fuzz

#define VLM_SERVICE_FUZZER(Null, Processor, name_expr)                              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {         \
    ::fuzz::ProcessAll(::fuzz::ServiceProcessor<Null, Processor>(name_expr), data, size); \
    return 0;                                                                       \
  }

#define VLM_PLAIN_SERVICE_FUZZER(Null, Processor)                                   \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {         \
    ::fuzz::ProcessAll(::fuzz::PlainServiceProcessor<Null, Processor>(), data, size); \
    return 0;                                                                       \
  }
