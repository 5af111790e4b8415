// The harbour of every end-to-end test, laid out in one place: the scene of
// action_fixture.h (the harbour directory, the mounted directory, the cloud
// directory, the stand-in clients and their syntax file), and what a run of
// the built binary needs beside it: a syntax file whose clients are cp and
// rm, the program's arguments in either mode, and the state of the harbour
// and the far side after a run.
#pragma once

#include <string>
#include <vector>

#include "action_fixture.h"
#include "e2e_program.h"
#include "faultutil.h"
#include "testutil.h"

namespace e2eharbour {

// A temporary directory laid out as actionfixture::Scene lays it out:
//   work/    the harbour directory (its name can be chosen)
//   mount/   the mounted directory
//   cloud/   the cloud directory of the clients
//   bin/     the stand-in clients
// and a syntax file, syntax.json, once a test writes one.
class Harbour : public actionfixture::Scene {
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

  // The harbour, the mounted directory and the cloud, each entry under
  // "work/", "mount/" or "cloud/" (the harbour under its own name).
  faultutil::Tree State() const { return faultutil::TreeOf(Root(), {WorkName(), "mount", "cloud"}); }

 private:
  std::string WorkName() const { return Work().substr(Root().size() + 1); }
};

}  // namespace e2eharbour
