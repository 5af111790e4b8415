// What the fault tests of the built binary share: the lines a run with one
// pending action prints, the record once the action is done, a stand-in
// cloud client that runs a test's own first lines, the binary and its
// clients under strace, and the client-mode pull of one file "f".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "action_fixture.h"
#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace e2efaults {

using actionfixture::kAnnihilate;
using actionfixture::kPull;
using actionfixture::kPush;
using actionfixture::kUncloud;
using actionfixture::SampleImage;
using e2eharbour::Harbour;
using faultutil::Tree;
using testutil::Ended;
using testutil::Exists;
using testutil::ReadFile;
using testutil::RunProgram;
using testutil::WriteFile;

// The record of SampleImage(true, true, action) once the action is done.
inline std::string Done(uint8_t action) {
  switch (action) {
    case kPush: return actionfixture::kAfterPush;
    case kPull: return actionfixture::kAfterPull;
    case kUncloud: return actionfixture::kAfterUncloud;
    default: return "<no record>";
  }
}

// The action's name, for the traces of a failure.
inline const char* ActionName(uint8_t action) {
  static const char* const kNames[] = {"none", "push", "pull", "uncloud", "annihilate"};
  return action <= kAnnihilate ? kNames[action] : "unknown";
}

// The totals line of a run with one pending action.
inline std::string TotalsOne(uint8_t action) {
  char line[80];
  std::snprintf(line, sizeof line, "Push %d. Pull %d. Uncloud %d. Annihilate %d.\n", action == kPush,
                action == kPull, action == kUncloud, action == kAnnihilate);
  return line;
}

// The progress line after the one pending action is done.
inline std::string ProgressOne(uint8_t action) {
  const int push = action == kPush, pull = action == kPull, uncloud = action == kUncloud,
            annihilate = action == kAnnihilate;
  char line[128];
  std::snprintf(line, sizeof line, "Pushed %d / %d. Pulled %d / %d. Unclouded %d / %d. Annihilated %d / %d.\n",
                push, push, pull, pull, uncloud, uncloud, annihilate, annihilate);
  return line;
}

// The heading of file "f"'s action.
inline std::string HeadingF(uint8_t action) {
  static const char* const kDoing[] = {"", "pushing...", "pulling...", "unclouding...", "annihilating..."};
  return std::string("\n\"f\": ") + kDoing[action] + "\n";
}

inline std::string ModeName(bool mounted) { return mounted ? "mounted" : "client"; }

// Replaces the scene's cloud-client by one that runs firstLines, then does
// its work on the scene's cloud directory (a removal of a missing file
// fails), and logs nothing.
inline void WriteClient(const Harbour& scene, const std::string& firstLines) {
  const std::string cloud = std::string("'") + scene.Cloud() + "'";
  std::string script = "#!/bin/sh\n";
  script += firstLines;
  script += "case \"$1\" in\n";
  script += "  put) exec cp \"$2\" " + cloud + "/ ;;\n";
  script += "  get) exec cp " + cloud + "/\"$2\" \"$3/$2\" ;;\n";
  script += "  rm) exec rm " + cloud + "/\"$2\" ;;\n";
  script += "esac\nexit 99\n";
  testutil::WriteExecutable(scene.App("cloud-client"), script);
}

// The binary and its clients run under strace, which acts on the named
// system calls that touch one of paths.
inline Ended RunUnderStrace(const std::vector<std::string>& paths, const std::string& calls, const std::string& inject,
                            const std::vector<std::string>& args) {
  return testutil::RunBounded(faultutil::UnderStrace(calls, {"inject=" + calls + ":" + inject}, Harbour::Program(args),
                                                     paths, faultutil::Traced::WithClients));
}

// size bytes of text.
inline std::string Bytes(size_t size) {
  std::string text;
  while (text.size() < size) text += "0123456789abcdef";
  text.resize(size);
  return text;
}

// The lines of a run with the one pending pull of file "f" in client mode,
// up to the echo line of the download.
inline std::string ClientPullLines(bool oldFound) {
  return TotalsOne(kPull) + HeadingF(kPull) + "Removing old (if any)...\n" + (oldFound ? "" : "Old not found.\n") +
         "Downloading new...\n> $B/cloud-client get f $W\n";
}

// A client-mode pull of "f" under the skip policy: the record says pull,
// the near copy holds "near bytes" and the cloud "far bytes"; the client
// runs firstLines before its work. The harbour and the cloud as they stand.
inline Tree ClientPullScene(const Harbour& scene, const std::string& firstLines = "") {
  scene.WriteClientSyntax();
  WriteClient(scene, firstLines);
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPull));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");
  return scene.State();
}

// The same scene once the pull is done.
inline Tree PulledState() {
  return {{"work/f", "far bytes"}, {"work/.f", Done(kPull)}, {"cloud/f", "far bytes"}};
}

// The program with the scene's client-mode arguments.
inline std::vector<std::string> ClientProgram(const Harbour& scene, bool skip = true) {
  return Harbour::Program(scene.Args(false, skip ? "--on-error-skip" : ""));
}

}  // namespace e2efaults
