#!/bin/bash
# What `cmake --install` lays out (make install), under the prefix of a
# package (/usr) and of a local install (/usr/local), into a scratch
# DESTDIR: each file where Debian's tools look for it, the zsh completion
# in vendor-completions under /usr and in site-functions elsewhere, the
# wrapper the recipes name executable, the systemd units where systemd
# looks for them, naming the program and the wrapper under the prefix.
#   install_test.sh BUILD-DIR INSTALL-DATA
# Skipped (exit status 77) in a build that installs the program alone
# (ZU_INSTALL_DATA off, as the Debian package's build has it).
set -u
if [[ $# -ne 2 || ! -r $1/cmake_install.cmake ]]; then
    echo "usage: $0 BUILD-DIR INSTALL-DATA" >&2
    exit 2
fi
case $2 in
    ON | on | 1 | TRUE | true | YES | yes) ;;
    *) echo "Skipped: this build installs the program alone (ZU_INSTALL_DATA=$2)"; exit 77 ;;
esac
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() { # NAME TEST...
    local name=$1
    shift
    if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $name"; fi
}
for prefix in /usr /usr/local; do
    root=$work${prefix//\//_}
    DESTDIR=$root cmake --install "$1" --prefix "$prefix" >"$root.log" 2>&1 ||
        { cat "$root.log"; echo "FAIL: cmake --install --prefix $prefix"; exit 1; }
    p=$root$prefix
    zsh=vendor-completions
    [[ $prefix == /usr ]] || zsh=site-functions
    check "$prefix: the program" test -x "$p/bin/Zurozoz-uvidur"
    check "$prefix: the wrapper, executable" test -x "$p/libexec/zurozoz-uvidur/fail-on-error"
    check "$prefix: the curl example's script, executable" test -x "$p/libexec/zurozoz-uvidur/curl-webdav"
    check "$prefix: the manual page" test -r "$p/share/man/man1/Zurozoz-uvidur.1"
    check "$prefix: the bash completion" test -r "$p/share/bash-completion/completions/Zurozoz-uvidur"
    check "$prefix: the zsh completion in $zsh" test -r "$p/share/zsh/$zsh/_Zurozoz-uvidur"
    check "$prefix: the zsh completion nowhere else" test "$(find "$p/share/zsh" -type f | wc -l)" -eq 1
    check "$prefix: the fish completion" test -r "$p/share/fish/vendor_completions.d/Zurozoz-uvidur.fish"
    check "$prefix: README.md among the docs" test -r "$p/share/doc/zurozoz-uvidur/README.md"
    for unit in system/zurozoz-uvidur@.service system/zurozoz-uvidur@.timer system/zurozoz-uvidur-failed@.service \
                user/zurozoz-uvidur.service user/zurozoz-uvidur.timer user/zurozoz-uvidur-failed@.service; do
        check "$prefix: the unit $unit where systemd looks" test -r "$p/lib/systemd/$unit"
    done
    check "$prefix: the units name the wrapper and the program under the prefix" test "$(grep -h '^ExecStart=' \
        "$p"/lib/systemd/{system/zurozoz-uvidur@,user/zurozoz-uvidur}.service | cut -d' ' -f1-2)" = \
        "$(printf 'ExecStart=%s %s\nExecStart=%s Zurozoz-uvidur' "$prefix/libexec/zurozoz-uvidur/fail-on-error" \
           "$prefix/bin/Zurozoz-uvidur" "$prefix/libexec/zurozoz-uvidur/fail-on-error")"
    check "$prefix: no second copy of the units among the examples" test ! -e "$p/share/doc/zurozoz-uvidur/examples/systemd"
    check "$prefix: nothing outside the prefix" test "$(find "$root" -mindepth 1 -maxdepth 1 | wc -l)" -eq 1
done
echo "$passed passed, $failed failed"
((failed == 0))
