#include "progress.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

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

// Whole per cent, rounded down, so that 100% means done; more than 100 for
// a source that grew while it was copied. Exact for every 64-bit size.
std::string Percent(int64_t copied, int64_t total) {
  const long double share = static_cast<long double>(copied) * 100 / static_cast<long double>(total);
  char text[32];
  std::snprintf(text, sizeof text, "%.0Lf%%", std::floor(share));
  return text;
}

}  // namespace

std::string FormatCopyStatus(int64_t copied, int64_t total, double seconds, int columns) {
  std::vector<std::string> parts;
  if (total > 0 && copied >= 0) parts.push_back(Percent(copied, total));
  parts.push_back(Bytes(static_cast<double>(copied)) + " of " + Bytes(static_cast<double>(total)));
  if (seconds > 0 && copied > 0) {
    const double rate = static_cast<double>(copied) / seconds;
    parts.push_back(Bytes(rate) + "/s");
    if (total >= copied) parts.push_back(Duration(static_cast<double>(total - copied) / rate) + " left");
  }
  // The last column stays free: a line that fills it makes some terminals
  // wrap, and the next status would then start on a line of its own.
  const size_t room = static_cast<size_t>(columns > 0 ? columns : DefaultColumns) - 1;
  std::string text;
  for (const std::string& part : parts) {
    const size_t longer = text.size() + (text.empty() ? 0 : 2) + part.size();
    if (longer > room) break;
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

CopyStatus::CopyStatus(Clock now) : now_(std::move(now)), start_(now_()) {}

std::optional<std::string> CopyStatus::Update(int64_t copied, int64_t total, int columns) {
  const auto now = now_();
  if (now - start_ < ShowAfter) return std::nullopt;
  if (shown_ && now - lastShown_ < ShowEvery) return std::nullopt;
  shown_ = true;
  lastShown_ = now;
  return FormatCopyStatus(copied, total, std::chrono::duration<double>(now - start_).count(), columns);
}

CopyObserver TerminalCopyStatus() {
  if (!ConsoleIsTerminal()) return {};
  auto status = std::make_shared<CopyStatus>([] { return std::chrono::steady_clock::now(); });
  return [status](int64_t copied, int64_t total) {
    // The width is asked each time: the terminal may be resized during a copy.
    // Too narrow now, the text is empty, and the console erases a status line
    // that stands.
    if (std::optional<std::string> text = status->Update(copied, total, ConsoleColumns())) ShowStatus(*text);
  };
}
