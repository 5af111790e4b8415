// The harbour of every end-to-end test, laid out in one place: the scene of
// scene.h (the harbour directory, the mounted directory, the cloud
// directory, the stand-in clients and their syntax file), and what a run of
// the built binary needs beside it: a syntax file whose clients are cp and
// rm, the program's arguments in either mode, the run itself, alone or
// under strace, the state of the harbour and the far side after a run, a
// stand-in cloud client that runs a test's own first lines, and the
// client-mode pull of one file "f". Only the end-to-end tests' target is
// given the binary's path, as ZU_BINARY.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faultutil.h"
#include "scene.h"
#include "testutil.h"

#ifndef ZU_BINARY
#error "ZU_BINARY, the path of the built program, is given to the end-to-end tests only"
#endif

namespace testutil {

// Runs the program with the arguments in directory cwd (empty: ours) and
// waits for it, at most seconds.
inline Ended RunProgram(std::vector<std::string> args, const std::string& cwd = "", double seconds = 20) {
  args.insert(args.begin(), ZU_BINARY);
  return RunBounded(args, seconds, cwd);
}

}  // namespace testutil

namespace e2eharbour {

using faultutil::Tree;
using testscene::ActionName;
using testscene::ClientPullLines;
using testscene::Copies;
using testscene::Done;
using testscene::HeadingF;
using testscene::kAnnihilate;
using testscene::kPull;
using testscene::kPush;
using testscene::kUncloud;
using testscene::ModeName;
using testscene::ProgressOne;
using testscene::SampleImage;
using testscene::TotalsOne;
using testutil::Ended;
using testutil::Exists;
using testutil::ReadFile;
using testutil::RunProgram;
using testutil::WriteFile;

// A temporary directory laid out as testscene::Scene lays it out:
//   work/    the harbour directory (its name can be chosen)
//   mount/   the mounted directory
//   cloud/   the cloud directory of the clients
//   bin/     the stand-in clients
// and a syntax file, syntax.json, once a test writes one.
class Harbour : public testscene::Scene {
 public:
  using Scene::Scene;

  // The syntax file, syntax.json, naming the scene's cloud-client for all
  // three operations; its path.
  std::string WriteClientSyntax() const { return WriteSyntaxFile(App("cloud-client")); }

  // The syntax file, syntax.json, whose clients are cp and rm on the cloud
  // directory (faultutil::CpRmSyntax); its path.
  std::string WriteCpRmSyntax() const {
    const std::string path = SyntaxFile();
    testutil::WriteFile(path, faultutil::CpRmSyntax(Cloud()));
    return path;
  }

  std::string SyntaxFile() const { return Path("syntax.json"); }

  // The mode path: the mounted directory, or the syntax file.
  std::string ModePath(bool mounted) const { return mounted ? Mount() : SyntaxFile(); }

  // The program's arguments for this harbour in either mode, under the
  // error policy given ("" for the default one).
  std::vector<std::string> Args(bool mounted, const std::string& policy = "--on-error-skip") const {
    std::vector<std::string> args{ModePath(mounted), Work()};
    if (!policy.empty()) args.push_back(policy);
    return args;
  }

  // The argv of the built binary with args.
  static std::vector<std::string> Program(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZU_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The built binary run on this harbour in either mode, under the error
  // policy given ("" for the default one), until it ends.
  Ended Run(bool mounted, const std::string& policy = "--on-error-skip") const {
    return RunProgram(Args(mounted, policy));
  }

  // The harbour, the mounted directory and the cloud, each entry under
  // "work/", "mount/" or "cloud/" (the harbour under its own name).
  faultutil::Tree State() const { return faultutil::TreeOf(Root(), {WorkName(), "mount", "cloud"}); }

 private:
  std::string WorkName() const { return Work().substr(Root().size() + 1); }
};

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

// A client-mode pull of "f" under the skip policy: the record says pull,
// the near copy holds "near bytes" and the cloud "far bytes"; the client
// runs firstLines before its work. The harbour and the cloud as they stand.
inline Tree ClientPullScene(const Harbour& scene, const std::string& firstLines = "") {
  scene.WriteClientSyntax();
  WriteClient(scene, firstLines);
  scene.Pending("f", kPull, {.near = "near bytes", .far = "far bytes", .mounted = false});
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

}  // namespace e2eharbour
