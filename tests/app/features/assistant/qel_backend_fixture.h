#pragma once

// One testbed backend per suite and, per test, the API pointed at it with an
// empty assistant conversation and sessions in memory.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <optional>

#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {

class QelBackendTest : public ::testing::Test {
 protected:
  using TestbedBackend = tolvan::testing::TestbedBackend;
  using ApiBaseOverride = tolvan::testing::ApiBaseOverride;

  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    backend_->clearLog();
    backend_->clearFaults();
    backend_->patchAccount({{"assistant", TestbedBackend::Json::object()}});
  }
  void TearDown() override { api.reset(); }

  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

}  // namespace tolvan::app
