#include "progress.h"

#include <cstdio>
#include <memory>

#include "console.h"

namespace {

constexpr auto ShowAfter = std::chrono::seconds(1);
constexpr auto ShowEvery = std::chrono::milliseconds(250);

std::string Bytes(double bytes) {
  static constexpr const char* Units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(Units)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, Units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, Units[unit]);
  }
  return text;
}

std::string Duration(double seconds) {
  const long long total = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

std::string FormatCopyStatus(int64_t copied, int64_t total, double seconds) {
  std::string text = Bytes(static_cast<double>(copied)) + " of " + Bytes(static_cast<double>(total));
  if (seconds <= 0 || copied <= 0) return text;
  const double rate = static_cast<double>(copied) / seconds;
  text += ", " + Bytes(rate) + "/s";
  if (total >= copied) text += ", " + Duration(static_cast<double>(total - copied) / rate) + " left";
  return text;
}

CopyStatus::CopyStatus(Clock now) : now_(std::move(now)), start_(now_()) {}

std::string CopyStatus::Update(int64_t copied, int64_t total) {
  const auto now = now_();
  if (now - start_ < ShowAfter) return "";
  if (shown_ && now - lastShown_ < ShowEvery) return "";
  shown_ = true;
  lastShown_ = now;
  return FormatCopyStatus(copied, total, std::chrono::duration<double>(now - start_).count());
}

CopyObserver TerminalCopyStatus() {
  if (!ConsoleIsTerminal()) return {};
  auto status = std::make_shared<CopyStatus>([] { return std::chrono::steady_clock::now(); });
  return [status](int64_t copied, int64_t total) {
    if (std::string text = status->Update(copied, total); !text.empty()) ShowStatus(text);
  };
}
