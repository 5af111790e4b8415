#!/bin/bash
# The Makefile's lists of Debian packages against the package's own:
# debian/control's Build-Depends and Suggests, and the Depends of
# debian/tests/control, read by dpkg's own parsers.
#   packages_test.sh SOURCE-DIR
#   - RUN_PACKAGES (make run) is Build-Depends without what only the tests
#     need (<!nocheck>) and without debhelper, and build-essential's g++
#     and make, which Debian never lists;
#   - PACKAGE_PACKAGES (make package) holds every Build-Depends;
#   - TEST_PACKAGES (make test, which builds the package, runs its
#     autopkgtests and the integration tests with every client the package
#     suggests) holds every Build-Depends, every autopkgtest Depends and
#     every Suggests.
set -u
if [[ $# -ne 1 || ! -r $1/debian/control || ! -r $1/Makefile ]]; then
    echo "usage: $0 SOURCE-DIR" >&2
    exit 2
fi
cd "$1" || exit 1
if ! perl -MDpkg::Deps -MDpkg::Control::Info -MDpkg::Control::Tests -e 1 2>/dev/null; then
    echo "Skipped: dpkg's Perl modules are not installed (Debian package libdpkg-perl)"
    exit 77
fi
passed=0
failed=0
check() { # NAME WANT GOT
    if [[ $3 == "$2" ]]; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAIL: $1: want '$2', got '$3'"; fi
}
# Package names alone, sorted, one line.
names() { tr ' ' '\n' | grep . | LC_ALL=C sort -u | tr '\n' ' '; }
# Those of the first list missing from the second.
missing() { LC_ALL=C comm -23 <(tr ' ' '\n' <<<"$1" | grep . | LC_ALL=C sort -u) \
    <(tr ' ' '\n' <<<"$2" | grep . | LC_ALL=C sort -u) | tr '\n' ' '; }
control=$(perl -MDpkg::Control::Info -MDpkg::Control::Tests -MDpkg::Deps -e '
    my $info = Dpkg::Control::Info->new("debian/control");
    my $src = $info->get_source;
    # debhelper-compat is debhelper, at a compatibility level.
    my $name = sub { my $p = $_[0]->{package}; $p eq "debhelper-compat" ? "debhelper" : $p };
    for my $profiles ([], ["nocheck"]) {
        my $deps = deps_parse($src->{"Build-Depends"}, build_dep => 1, reduce_profiles => 1,
                              build_profiles => $profiles);
        print @$profiles ? "build-nocheck:" : "build:", join(" ", map { $name->($_) } $deps->get_deps), "\n";
    }
    my $suggests = deps_parse($info->get_pkg_by_idx(1)->{Suggests});
    print "suggests:", join(" ", map { $_->{package} } $suggests->get_deps), "\n";
    my $tests = Dpkg::Control::Tests->new();
    $tests->load("debian/tests/control");
    my %seen;
    for my $t ($tests->get()) {
        for my $d (split /\s*,\s*/, $t->{Depends} // "@") {
            $seen{$d} = 1 unless $d =~ /^@/;
        }
    }
    print "autopkgtest:", join(" ", sort keys %seen), "\n";') || { echo "FAIL: cannot read debian/control"; exit 1; }
field() { sed -n "s/^$1://p" <<<"$control"; }
lists=$(make -s --no-print-directory list-packages) || { echo "FAIL: make list-packages"; exit 1; }
list() { sed -n "s/^$1: //p" <<<"$lists"; }

build=$(field build)
build_nocheck=$(field build-nocheck)
check "RUN_PACKAGES: Build-Depends under nocheck, without debhelper, with g++ and make" \
    "$(tr ' ' '\n' <<<"$build_nocheck g++ make" | grep -vx debhelper | names)" "$(list RUN_PACKAGES | names)"
check "PACKAGE_PACKAGES holds every Build-Depends" "" "$(missing "$build" "$(list PACKAGE_PACKAGES)")"
check "TEST_PACKAGES holds every Build-Depends" "" "$(missing "$build" "$(list TEST_PACKAGES)")"
check "TEST_PACKAGES holds every autopkgtest Depends" "" "$(missing "$(field autopkgtest)" "$(list TEST_PACKAGES)")"
check "TEST_PACKAGES holds every Suggests" "" "$(missing "$(field suggests)" "$(list TEST_PACKAGES)")"
echo "$passed passed, $failed failed"
((failed == 0))
