#pragma once

// The process-wide state that one case changes and the next suite of the
// same program reads: each guard puts back what it found when its scope
// ends, however the case ends.

#include <QString>

#include "app/localization/translations.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"

namespace tolvan::testing {

// The loaded language: none (where a key stands for itself) or the one found.
class ScopedTranslations {
 public:
  ScopedTranslations() : saved_(app::Translations::instance().locale()) {}
  ~ScopedTranslations() {
    auto& texts = app::Translations::instance();
    if (saved_.isEmpty() || !texts.useLocale(saved_)) texts.resetForTesting();
  }
  ScopedTranslations(const ScopedTranslations&) = delete;
  ScopedTranslations& operator=(const ScopedTranslations&) = delete;

 private:
  QString saved_;
};

// The core's unavailable mark and the engine's set-up flag, which the app
// keeps for the rest of the process.
class ScopedEngineMarks {
 public:
  ScopedEngineMarks()
      : coreUnavailable_(orvix::OrvixVPNProtocol::nativeUnavailable()),
        engineSetUp_(vpn::WindowsVPNProtocol::setupDone()) {}
  ~ScopedEngineMarks() {
    orvix::OrvixVPNProtocol::setNativeUnavailableForTesting(coreUnavailable_);
    vpn::WindowsVPNProtocol::setSetupDoneForTesting(engineSetUp_);
  }
  ScopedEngineMarks(const ScopedEngineMarks&) = delete;
  ScopedEngineMarks& operator=(const ScopedEngineMarks&) = delete;

 private:
  bool coreUnavailable_;
  bool engineSetUp_;
};

}  // namespace tolvan::testing
