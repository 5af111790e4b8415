#!/bin/bash
# The zsh and fish completions: both parsed by their shell (zsh -n, fish -n);
# the zsh one loaded by compinit in an interactive zsh on a pseudo-terminal
# (zsh's zpty) and asked by a real Tab, the fish one asked as fish asks it
# while a user types (complete -C); in a temporary directory of known
# directories and files.
#   completion_zsh_fish_test.sh COMPLETIONS-DIR
# Skipped (exit status 77) when zsh or fish is not installed.
set -u
dir=$(realpath "${1-}")
if [[ ! -r $dir/_Zurozoz-uvidur || ! -r $dir/Zurozoz-uvidur.fish ]]; then
    echo "usage: $0 COMPLETIONS-DIR (holding _Zurozoz-uvidur and Zurozoz-uvidur.fish)" >&2
    exit 2
fi
for shell in zsh fish; do
    command -v $shell >/dev/null || { echo "Skipped: $shell is not installed (Debian package $shell)"; exit 77; }
done
passed=0
failed=0
check() { # NAME WANT GOT
    if [[ $3 == "$2" ]]; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAIL: $1"; echo "  want: ${2//$'\n'/|}"; echo "  got:  ${3//$'\n'/|}"; fi
}
check "zsh -n" "" "$(zsh -n "$dir/_Zurozoz-uvidur" 2>&1)"
check "fish -n" "" "$(fish -n "$dir/Zurozoz-uvidur.fish" 2>&1)"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir cloud harbour 'my dir'
touch a.json notes.txt
# The candidates fish offers for a command line, without descriptions.
offers() {
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$dir/Zurozoz-uvidur.fish" "$1" |
        cut -f1 | LC_ALL=C sort
}
check "first word: --about, directories and any file" \
    $'--about\na.json\ncloud/\nharbour/\nmy dir/\nnotes.txt' "$(offers 'Zurozoz-uvidur ')"
check "first word: a syntax file may have any name" 'notes.txt' "$(offers 'Zurozoz-uvidur no')"
check "second word: directories only" $'cloud/\nharbour/\nmy dir/' "$(offers 'Zurozoz-uvidur a.json ')"
check "third word: the three policies" $'--on-error-halt\n--on-error-retry\n--on-error-skip' \
    "$(offers 'Zurozoz-uvidur cloud harbour ')"
check "third word: by prefix" '--on-error-skip' "$(offers 'Zurozoz-uvidur cloud harbour --on-error-s')"
check "nothing after --about" '' "$(offers 'Zurozoz-uvidur --about ')"
check "nothing after the policy" '' "$(offers 'Zurozoz-uvidur cloud harbour --on-error-skip ')"

# zsh: an interactive shell on a pseudo-terminal, its completion system
# started by compinit with the completion first on the fpath. Each case
# types its words and a Tab, then a key bound to a widget that writes the
# command line as Tab left it; compadd is wrapped to write down every match
# it was given.
zwork=$(mktemp -d) || exit 1
trap 'rm -rf "$work" "$zwork"' EXIT
cat >"$zwork/ask.zsh" <<'EOF'
zmodload zsh/zpty || exit 1
out=$1 dir=$2
shift 2
zpty -b z zsh -f -i
zpty -w z "PS1='%% '; fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { builtin compadd \"\$@\"; local -a m; builtin compadd -O m \"\$@\"; print -rl -- \$m >>$out.matches; }"
zpty -w z "zu_dump() { print -r -- \"\$BUFFER\" >$out.line; }; zle -N zu_dump; bindkey '^Xp' zu_dump"
for typed in "$@"; do
  rm -f $out.matches $out.line
  zpty -w -n z "$typed"$'\t'
  sleep 0.3
  zpty -w -n z $'\C-xp'
  for i in {1..100}; do [[ -s $out.line ]] && break; sleep 0.05; done
  print -r -- "$(<$out.line)|${(j:,:)${(fou)"$(cat $out.matches 2>/dev/null)"}}"
  zpty -w -n z $'\C-u'
done
zpty -d z
EOF
zcases=(
    'first word: files and directories, nothing inserted|Zurozoz-uvidur |Zurozoz-uvidur |a.json,cloud,harbour,my\ dir,notes.txt'
    'first word: a syntax file may have any name|Zurozoz-uvidur no|Zurozoz-uvidur notes.txt |notes.txt'
    'first word: --about once a dash is typed|Zurozoz-uvidur --a|Zurozoz-uvidur --about |--about'
    'second word: directories only|Zurozoz-uvidur a.json |Zurozoz-uvidur a.json |cloud,harbour,my\ dir'
    'third word: the three policies|Zurozoz-uvidur cloud harbour |Zurozoz-uvidur cloud harbour --on-error-|--on-error-halt,--on-error-retry,--on-error-skip'
    'third word: by prefix|Zurozoz-uvidur cloud harbour --on-error-s|Zurozoz-uvidur cloud harbour --on-error-skip |--on-error-skip'
    'nothing after --about|Zurozoz-uvidur --about |Zurozoz-uvidur --about |'
    'nothing after the policy|Zurozoz-uvidur cloud harbour --on-error-skip |Zurozoz-uvidur cloud harbour --on-error-skip |'
)
typed=()
for c in "${zcases[@]}"; do IFS='|' read -r _ t _ <<<"$c"; typed+=("$t"); done
mapfile -t answers < <(cd "$work" && timeout 60 zsh -f "$zwork/ask.zsh" "$zwork/out" "$dir" "${typed[@]}")
for i in "${!zcases[@]}"; do
    IFS='|' read -r name _ line matches <<<"${zcases[i]}"
    check "zsh, $name" "$line|$matches" "${answers[i]-no answer}"
done
echo "$passed passed, $failed failed"
((failed == 0))
