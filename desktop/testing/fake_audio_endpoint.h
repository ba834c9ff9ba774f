#pragma once
// A call audio endpoint for tests: answers a fixed start text (empty: started) and counts what it is asked to do.

#include <QString>

#include "desktop/audio_endpoint.h"

namespace testing {

class FakeEndpoint : public AudioEndpoint {
 public:
  explicit FakeEndpoint(QString error) : error_(std::move(error)) {}
  QString start() override {
    ++starts;
    return error_;
  }
  void stop() override { ++stops; }
  void fail(const QString& text) { Q_EMIT failed(text); }
  int starts = 0;
  int stops = 0;

 private:
  QString error_;
};

}  // namespace testing
