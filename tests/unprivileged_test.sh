#!/bin/bash
# The unit and end-to-end tests as a build daemon runs them: as a user
# without privileges, on a build tree that user owns, with a PATH that
# holds a directory the user cannot search (as sbuild's and a developer's
# may). A test that finds or misses a client on the caller's PATH fails
# there: the lookup meets "Permission denied" before "No such file or
# directory".
#   unprivileged_test.sh BUILD-DIR [CTEST-ARGUMENT...]
# As root the tests run as nobody (setpriv), in a mount namespace of this
# test's own where a copy of the build tree, owned by nobody, is mounted
# over BUILD-DIR, so that every path the tests were built with leads to the
# copy; the directory nobody cannot search is one root makes with mode
# 0700. As another user they run as that user, on BUILD-DIR itself, with a
# directory of mode 0 of the user's own on the PATH. Skipped (exit status
# 77) where neither can be done. The CTEST-ARGUMENTs (a -E of the slowest
# tests, say) go to ctest.
set -u
if [[ $# -lt 1 || ! -r $1/CTestTestfile.cmake ]]; then
    echo "usage: $0 BUILD-DIR [CTEST-ARGUMENT...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
work=$(mktemp -d) || exit 1
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir "$work/locked" "$work/tmp" "$work/home"
chmod 1777 "$work/tmp"
tests=(ctest --test-dir "$build" -L 'unit|e2e' --output-on-failure --no-tests=error "$@")
# Nothing of the caller's environment but a PATH whose first directory
# cannot be searched, and what finds the system's own programs.
env=(env -i HOME="$work/home" TMPDIR="$work/tmp" LANG=C.UTF-8 PATH="$work/locked:/usr/local/bin:/usr/bin:/bin")

if [[ $(id -u) -ne 0 ]]; then
    chmod 000 "$work/locked"
    if ls "$work/locked" >/dev/null 2>&1; then
        echo "Skipped: this user can search a directory of mode 0, as only root can"
        exit 77
    fi
    echo "As $(id -un), on $build, PATH=$work/locked:/usr/local/bin:/usr/bin:/bin"
    "${env[@]}" "${tests[@]}"
    exit
fi

for tool in setpriv unshare mount; do
    command -v "$tool" >/dev/null || { echo "Skipped: $tool is not installed (Debian package util-linux, mount)"; exit 77; }
done
if ! id nobody >/dev/null 2>&1; then
    echo "Skipped: there is no user nobody to run the tests as"
    exit 77
fi
group=$(id -gn nobody)
chmod 700 "$work/locked"
chown nobody "$work/home"
# The copy: everything but the package's builds, which these tests do not
# use.
mkdir "$work/build"
tar -C "$build" --exclude=./tests/package/first --exclude=./tests/package/second --exclude=./tests/package/source \
    -cf - . | tar -C "$work/build" -xf - || exit 1
chown -R nobody:"$group" "$work/build"
# The copy's source tree stays where it was: nobody must be able to read it.
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
if ! setpriv --reuid=nobody --regid="$group" --clear-groups test -r "$src/CMakeLists.txt"; then
    echo "Skipped: nobody cannot read the sources in $src"
    exit 77
fi
if ! why=$(unshare --mount --propagation private true 2>&1); then
    echo "Skipped: no mount namespace here ($why)"
    exit 77
fi
echo "As nobody, on a copy of $build mounted over it, PATH=$work/locked:/usr/local/bin:/usr/bin:/bin"
unshare --mount --propagation private bash -c '
    mount --bind "$1" "$2" || exit 1
    shift 2
    cd / && exec setpriv --reuid=nobody --regid="$0" --clear-groups "$@"' \
    "$group" "$work/build" "$build" "${env[@]}" "${tests[@]}"
