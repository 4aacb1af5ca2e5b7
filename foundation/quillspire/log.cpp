#include "foundation/quillspire/log.h"

namespace ravo {

// The streams a record is built in. Each thread keeps one set, reused by all
// its records, so a warm thread builds records without allocating.
struct LogStatement::Buffers {
  OutputStream text{kDefaultPageSize};
  OutputStream json{kDefaultPageSize};
  LogJsonWriter writer;
  bool inUse = false;
};

namespace {
thread_local LogStatement::Buffers tlsBuffers;
}  // namespace

LogStatement::LogStatement(const LogSite& site, const TopicList& topics, uint8_t mask) {
  if (tlsBuffers.inUse) {
    own_ = std::make_unique<Buffers>();
    buffers_ = own_.get();
  } else {
    buffers_ = &tlsBuffers;
  }
  buffers_->inUse = true;
  record_.mask = mask;
  record_.text.output = &buffers_->text;
  record_.json = {&buffers_->json, &buffers_->writer};
  try {
    prepareOutput(record_, site.level);
    initLogRecord(record_, site.level, topics.text, site.message);
    setProperty(record_, "tid", getLogThreadId());
    setProperty(record_, "file", site.location);
  } catch (...) {
    release();
    throw;
  }
}

LogStatement::~LogStatement() {
  release();
}

void LogStatement::release() noexcept {
  if (!finished_) {
    // What was not handed off is lost; the streams must not carry it over.
    (void)buffers_->text.getOutput();
    (void)buffers_->json.getOutput();
  }
  buffers_->inUse = false;
}

void LogStatement::finish() {
  logAllDynamicProperties(record_);
  flushRecord(record_);
  finished_ = true;
}

}  // namespace ravo
