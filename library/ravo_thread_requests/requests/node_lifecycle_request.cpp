#include "library/ravo_thread_requests/requests/node_lifecycle_request.h"

#include "foundation/quillspire/log.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "library/ravo_thread_requests/requests/create_ravo.h"
#include "ravo/common/logging.h"

namespace ravo::library {

namespace {

RequestResult failed(std::string text) {
  RAVO_ERROR("CREATE_NODE failed", (error, text));
  return err(std::move(text));
}

}  // namespace

Future<RequestResult> process(NodeLifecycleRequest& req, NodeSlot& slot, RavoContext& ctx) {
  (void)ctx;
  switch (req.operation) {
    case NodeLifecycleOp::CREATE_NODE: {
      std::string ignored;
      auto options = ravoNodeConfFromJson(req.configJson, &ignored);
      if (options.isErr()) co_return failed(options.error());
      // A worker leaves the process's log settings to the nodes, and the
      // application object applies them only once it is built: the settings
      // this configuration asks for are applied now, so that the first node of
      // a process writes the records of its own creation too.
      setupLog(options.value().logLevel, options.value().logFormat);
      if (!ignored.empty()) RAVO_WARN("unknown configuration keys ignored", (keys, ignored));
      // The option's path is checked, but nothing reads the file.
      if (options.value().configFile.isOk())
        RAVO_WARN("No configuration file is read; its settings are ignored",
                  (configFile, options.value().configFile.value()));
      auto conf = libraryRavoConf(options.value());
      if (conf.isErr()) co_return failed(conf.error());
      if (!conf.value()->relay && req.appCallbacks) {
        req.appCallbacks->relayHandler = nullptr;
        req.appCallbacks->topicHealthChangeHandler = nullptr;
      }
      auto made = co_await Ravo::create(conf.value(), req.appCallbacks);
      if (made.isErr()) {
        RAVO_ERROR("ravo initialization failed", (error, made.error()));
        co_return failed("Failed setting up Ravo: " + made.error());
      }
      slot.ravo = made.value();
      co_return ok(std::string());
    }
    case NodeLifecycleOp::START_NODE: {
      if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
      slot.mayRun = true;
      auto started = co_await startRavo(slot.ravo);
      if (started.isErr()) {
        RAVO_ERROR("START_NODE failed", (error, started.error()));
        co_return err(started.error());
      }
      co_return ok(std::string());
    }
    case NodeLifecycleOp::STOP_NODE: {
      if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
      std::string failure;
      try {
        co_await stop(slot.ravo);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        RAVO_ERROR("STOP_NODE failed", (error, failure));
        co_return err(std::move(failure));
      }
      slot.mayRun = false;
      co_return ok(std::string());
    }
  }
  co_return ok(std::string());
}

}  // namespace ravo::library
