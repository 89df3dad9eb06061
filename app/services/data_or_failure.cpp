#include "app/services/data_or_failure.h"

#include <execinfo.h>

namespace tolvan::services {

namespace {
QString currentStack() {
  void* frames[32];
  const int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  QString out;
  for (int i = 1; symbols && i < n; ++i) out += QString::fromLocal8Bit(symbols[i]) + '\n';
  free(symbols);
  return out;
}
}  // namespace

void recordHandledFailure(const QString& message, const FailureCause& cause, const std::optional<QString>& code) {
  if (ClientDiagnostics::networkFailureReported(cause)) return;
  nlohmann::ordered_json props;
  props["source"] = "handled_failure";
  props["error"] = ClientDiagnostics::text(message, 1000).toStdString();
  if (code) props["error_code"] = ClientDiagnostics::text(*code, 100).toStdString();
  props["stack"] = ClientDiagnostics::text(currentStack(), 4000).toStdString();
  props["occurrence_count"] = 1;
  props["ok"] = false;
  ClientDiagnostics::record("app_error", props, ClientDiagnostics::forFailure(cause));
}

}  // namespace tolvan::services
