# shellcheck shell=bash
# Which names a client example carries unchanged, found by running it:
# sourced by client.sh (client.sh BINARY CASE names) once the case's server
# runs and its syntax file is written. Every name of the table below goes
# through a push, a pull and an uncloud, each a run of its own over all of
# them, beside far copies (and, for the pull, harbour files) whose names a
# client that mangles the name would hit: the name cut at the character,
# the part after it, the name without it, and with it read as a wildcard
# or as %41 ("A").
#
# Each name then gets one word per action:
#   ok      the record says done, and exactly that far copy (or near copy)
#           was written, read or removed, nothing else
#   fails   the action failed, and its record keeps the pending action;
#           nothing else changed
#   moved   (push) done, but the far copy went under another name that no
#           other file has: the same client finds it again
#   WRONG   the record says done, but the copy is not what it names, or
#           another file was written over, removed, or brought along
# The words of each case are kept below (names_want); a difference fails
# the test, a WRONG in them is what the example's notes warn of.

# label|name: the hostile names, one character each where the issue is one
# character, numbered so that what a client makes of a name shows whose it
# is.
names_table() {
  local long
  long=n27$(printf 'x%.0s' {1..247}).txt # 254 bytes, so that its record's name is 255
  cat << EOF
blank|n01 m01.txt
leading -|-n02m02.txt
leading .|.n03m03.txt
*|n04*m04.txt
?|n05?m05.txt
[|n06[m06.txt
]|n07]m07.txt
{|n08{m08.txt
}|n09}m09.txt
#|n10#m10.txt
%|n11%41m11.txt
&|n12&m12.txt
;|n13;m13.txt
'|n14'm14.txt
"|n15"m15.txt
\\|n16\\m16.txt
\$|n17\$m17.txt
(|n18(m18.txt
)|n19)m19.txt
<|n20<m20.txt
>|n21>m21.txt
pipe|n22|m22.txt
backtick|n23\`m23.txt
tab|n24	m24.txt
newline|n25\\nm25.txt
not UTF-8|n26\\xffm26.txt
254 bytes|$long
placeholder|n28<<DIRPATH>>m28.txt
[ ] together|n29[A]m29.txt
EOF
}

NAMES_LABELS=()
NAMES=()
names_load() {
  local label name
  while IFS='|' read -r label name; do
    NAMES_LABELS+=("$label")
    # The newline and the byte beyond UTF-8 are written as escapes.
    case $label in newline | "not UTF-8") name=$(printf '%b' "$name"; echo x) name=${name%x} ;; esac
    NAMES+=("$name")
  done < <(names_table)
  # The pipe's row: read split it at its own character.
  local i
  for i in "${!NAMES_LABELS[@]}"; do
    [ "${NAMES_LABELS[i]}" != pipe ] || NAMES[i]="n22|m22.txt"
  done
}

# The number a name carries, nNN.
names_number() { [[ $1 =~ [nm]([0-9][0-9]) ]] && printf '%s' "${BASH_REMATCH[1]}"; }

# The files beside name number NN that a mangled name would hit.
names_bystanders() { printf '%s\n' "n$1" "m$1.txt" "n$1.txt" "n$1m$1.txt" "n$1Am$1.txt"; }

# The names of the S3 server's far copies, each ended by a NUL: listed
# URL-encoded, so that any byte comes through.
names_s3_names() {
  local listing key name
  listing=$(s3_curl "$ZU_S3_URL/bucket?list-type=2&encoding-type=url&max-keys=1000&prefix=$(zu_urlencode "$ZU_S3_PREFIX")") ||
    zu_die "cannot list the S3 server's objects"
  while IFS= read -r key; do
    [ -n "$key" ] || continue
    name=$(printf '%b' "$(printf '%s' "${key//+/ }" | sed 's/%\([0-9A-Fa-f][0-9A-Fa-f]\)/\\x\1/g')"; echo x)
    name=${name%x}
    printf '%s\0' "${name#"$ZU_S3_PREFIX"}"
  done < <(printf '%s' "$listing" | grep -o '<Key>[^<]*</Key>' | sed 's/^<Key>//; s/<\/Key>$//')
}

# Every far copy, into the directory: the cloud directory's files, or the
# S3 server's objects.
names_far_snapshot() {
  local dir=$1 name
  rm -rf "$dir" && mkdir -p "$dir"
  if [ -n "${ZU_CLOUD_DIR:-}" ]; then
    cp -a "$ZU_CLOUD_DIR/." "$dir/"
    return
  fi
  while IFS= read -r -d '' name; do
    s3_curl -o "$dir/$name" "$ZU_S3_URL/bucket/$(zu_urlencode "$ZU_S3_PREFIX$name")" ||
      zu_die "cannot fetch the far copy $name"
  done < <(names_s3_names)
}

# The far store emptied, then laid out from the directory.
names_far_lay() {
  local dir=$1 name
  if [ -n "${ZU_CLOUD_DIR:-}" ]; then
    rm -rf "$ZU_CLOUD_DIR" && mkdir -p "$ZU_CLOUD_DIR" && cp -a "$dir/." "$ZU_CLOUD_DIR/" ||
      zu_die "cannot lay out the cloud"
    # The WebDAV server writes and removes as its own user.
    [ -z "${ZU_DAV_URL:-}" ] || [ "$(id -u)" -ne 0 ] || chown -R www-data "$ZU_CLOUD_DIR"
    return
  fi
  while IFS= read -r -d '' name; do
    s3_curl -o /dev/null -X DELETE "$ZU_S3_URL/bucket/$(zu_urlencode "$ZU_S3_PREFIX$name")" ||
      zu_die "cannot remove the far copy $name"
  done < <(names_s3_names)
  while IFS= read -r -d '' name; do
    # A name S3 cannot hold as a key is left out: its pull and uncloud find
    # no far copy.
    s3_put "$name" "$dir/$name" 2> /dev/null || true
  done < <(find "$dir" -mindepth 1 -maxdepth 1 -printf '%P\0')
}

# name=digest, one a line, of every file in the directory, quoted.
names_manifest() {
  local name
  while IFS= read -r -d '' name; do
    printf '%q=%s\n' "$name" "$(md5sum < "$1/$name" | cut -c1-32)"
  done < <(find "$1" -mindepth 1 -maxdepth 1 -printf '%P\0') | LC_ALL=C sort
}

# One run of ACTION (push, pull or uncloud) through the syntax file over
# the names of the given numbers (indices in NAMES); sets WORD[i] of each.
names_run() {
  local action=$1 syntax=$2 i name nn b tag=$1-$3
  shift 3
  local far=$T/names/far-$tag near=$T/names/near-$tag
  rm -rf "$far" "$near" "$H" && mkdir -p "$far" "$near" "$H"
  for i in "$@"; do
    name=${NAMES[i]}
    nn=$(names_number "$name")
    while IFS= read -r b; do
      printf 'far bystander %s\n' "$b" > "$far/$b"
      [ "$action" != pull ] || printf 'near bystander %s\n' "$b" > "$H/$b"
    done < <(names_bystanders "$nn")
    case $action in
      push)
        printf 'near %s\n' "$nn" > "$H/$name"
        zu_record "${ZU_NEAR[@]}" "${ZU_NONE[@]}" 1 > "$H/.$name" ;;
      pull)
        printf 'far %s\n' "$nn" > "$far/$name"
        zu_record "${ZU_NONE[@]}" "${ZU_FAR[@]}" 2 > "$H/.$name" ;;
      uncloud)
        printf 'near %s\n' "$nn" > "$H/$name"
        printf 'far %s\n' "$nn" > "$far/$name"
        zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" 3 > "$H/.$name" ;;
    esac
  done
  names_far_lay "$far"
  # What S3 could not take as a key is not in the far store to begin with.
  names_far_snapshot "$T/names/far-laid-$tag"
  cp -a "$H/." "$near/"
  zu_run "names-$tag" "$syntax" "$H" --on-error-skip
  NAMES_STATUS=$ZU_STATUS
  names_far_snapshot "$T/names/far-after-$tag"
  names_judge "$action" "$T/names/far-laid-$tag" "$T/names/far-after-$tag" "$near" "$@"
  # What the run left must not stop the next one.
  if [ "$NAMES_STATUS" -eq 0 ]; then
    zu_run "names-$tag-next" "$syntax" "$H" --on-error-skip
    if [ "$ZU_STATUS" -ne 0 ]; then
      for i in "$@"; do WORD[i]+=", then every run stops"; done
    fi
  fi
}

# WORD[i] for each name of the run, from the records, the far store before
# and after, and the harbour before (NEAR) and after ($H).
names_judge() {
  local action=$1 before=$2 after=$3 near=$4 i name nn pending entry q qrec
  shift 4
  local -A strangers=()
  # Entries that changed, appeared or went: whose they are, by their
  # number; one a line.
  while IFS= read -r entry; do
    nn=$(names_number "$entry")
    strangers[$nn]+="far:$entry"$'\n'
  done < <(comm -3 <(names_manifest "$before") <(names_manifest "$after") | tr -d '\t')
  while IFS= read -r entry; do
    nn=$(names_number "$entry")
    strangers[$nn]+="near:$entry"$'\n'
  done < <(comm -3 <(names_manifest "$near") <(names_manifest "$H") | tr -d '\t')
  for i in "$@"; do
    name=${NAMES[i]}
    nn=$(names_number "$name")
    pending=$(zu_byte_at "$H/.$name" 99 2> /dev/null)
    q=$(printf '%q' "$name")
    qrec=$(printf '%q' ".$name")
    # The entries, other than the name's own copy and record, that
    # changed, appeared or went: each once, without its digest.
    local others=()
    while IFS= read -r entry; do
      [ -n "$entry" ] || continue
      case $entry in "far:$q" | "near:$q" | "near:$qrec") ;; *) others+=("$entry") ;; esac
    done < <(printf '%s' "${strangers[$nn]:-}" | sed 's/=[0-9a-f]*$//' | LC_ALL=C sort -u)
    if [ "$NAMES_STATUS" -ne 0 ]; then
      if [ ${#others[@]} -eq 0 ]; then WORD[i]="stops the run"; else
        WORD[i]="WRONG(stops the run, yet: ${others[*]})"; fi
      continue
    fi
    if [ "$pending" != 0 ]; then
      if [ ${#others[@]} -eq 0 ] && cmp -s "$near/.$name" "$H/.$name"; then WORD[i]=fails; else
        WORD[i]="WRONG(failed, yet: ${others[*]})"; fi
      continue
    fi
    case $action in
      push)
        if cmp -s "$H/$name" "$after/$name" 2> /dev/null && [ ${#others[@]} -eq 0 ]; then WORD[i]=ok
        elif [ ! -e "$after/$name" ] && [ ${#others[@]} -eq 1 ] && [[ ${others[0]} == far:* ]] &&
          ! names_manifest "$before" | sed 's/=[0-9a-f]*$//' | grep -qxF "${others[0]#far:}"; then
          WORD[i]="moved(${others[0]#far:})"
        else WORD[i]="WRONG(${others[*]:-far copy not written})"; fi ;;
      pull)
        if cmp -s "$before/$name" "$H/$name" 2> /dev/null && [ ${#others[@]} -eq 0 ]; then WORD[i]=ok
        else WORD[i]="WRONG(${others[*]:-near copy not the far copy})"; fi ;;
      uncloud)
        if [ ! -e "$after/$name" ] && [ ${#others[@]} -eq 0 ]; then WORD[i]=ok
        else WORD[i]="WRONG(${others[*]:-far copy left})"; fi ;;
    esac
  done
}

# The whole test: the three runs, the table of words, and the table kept
# for the case compared.
zu_names_run() {
  local syntax=$1 i action
  names_load
  mkdir -p "$T/names"
  local -a WORD push pull uncloud together=() alone=()
  # A name with a leading "." is itself a record's name to the program:
  # it goes in a harbour of its own, so that what it does to a run shows
  # and spares the others.
  for i in "${!NAMES[@]}"; do
    if [[ ${NAMES[i]} == .* ]]; then alone+=("$i"); else together+=("$i"); fi
  done
  for action in push pull uncloud; do
    WORD=()
    names_run "$action" "$syntax" all "${together[@]}"
    for i in "${alone[@]}"; do names_run "$action" "$syntax" "$i" "$i"; done
    eval "$action"'=("${WORD[@]}")'
  done
  for i in "${!NAMES[@]}"; do
    printf '%s|%s|%s|%s\n' "${NAMES_LABELS[i]}" "${push[i]}" "${pull[i]}" "${uncloud[i]}"
  done > "$T/names/got"
  echo "Names that $CASE carries (name|push|pull|uncloud):"
  sed 's/^/  /' "$T/names/got"
  if ! diff <(names_want "$CASE") "$T/names/got" > "$T/names/diff"; then
    zu_fail "names: $CASE carries other names than its notes say (< kept here, > found):"
    sed 's/^/  /' "$T/names/diff"
  fi
}

# What each example is known to do with each name, as its notes and the
# manual page say: every action ok but where a line below says otherwise.
# The program's own limits come first: a name with a leading "." is taken
# for a record's name (the harbour file ".x" is the record of "x"), so a
# run stops at such a file, and a pulled one stops every later run; and a
# name holding "<<DIRPATH>>" has it replaced in the download template as
# well, so that the client is asked for another object.
names_want() {
  local label
  local -A want=(
    ["leading ."]="stops the run|ok, then every run stops|stops the run"
    [placeholder]="ok|fails|ok"
  )
  case $1 in
    cp-rm | rclone-local | curl-webdav) ;;
    rclone-s3)
      # rclone reads a bracket or a brace in a download's or a removal's
      # name as a pattern, finds no such object and fails; S3 keys hold no
      # newline, and rclone encodes a byte beyond UTF-8 (as ‛FF) on the
      # upload but not on the download or the removal.
      for label in "[" "]" "{" "}" "[ ] together"; do want[$label]="ok|fails|fails"; done
      want[newline]="fails|fails|fails"
      want["not UTF-8"]="moved(n26‛FFm26.txt)|fails|fails" ;;
    aws)
      # The aws CLI fails a download of a name with a bracket or a brace;
      # S3 keys hold neither a newline nor a byte beyond UTF-8.
      for label in "[" "]" "{" "}" "[ ] together"; do want[$label]="ok|fails|ok"; done
      want[newline]="fails|fails|fails"
      want["not UTF-8"]="fails|fails|fails" ;;
    scp | rsync-ssh)
      # The download's name is a pattern on the server: * ? and [ ] bring
      # the files they match into the pull's own directory, which goes with
      # them, so no harbour file is touched; where the pattern does not
      # match the name itself ([ ] together, and scp's \ read as an
      # escape), the client leaves no file of that name and the pull fails.
      # The removal goes through the server's shell in single quotes: a
      # name with one single quote fails (with two it could remove others).
      want["[ ] together"]="ok|fails|ok"
      want["'"]="ok|ok|fails"
      if [ "$1" = scp ]; then
        want["\\"]="ok|fails|ok"
      else
        # rsync cannot download a name with a newline.
        want[newline]="ok|fails|ok"
      fi ;;
    *) echo "(no table kept for $1)"; return ;;
  esac
  while IFS='|' read -r label _; do
    printf '%s|%s\n' "$label" "${want[$label]:-ok|ok|ok}"
  done < <(names_table)
}
