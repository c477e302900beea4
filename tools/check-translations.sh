#!/usr/bin/env bash
# Fails when a translation file under cli/translations is not current: a text of the sources
# that it lacks or leaves untranslated, or a text it still holds that the sources no longer have.
# Runs lupdate over the sources into temporary copies, so the checked-in files stay as they are.
#   tools/check-translations.sh           check, naming each file and text at fault
#   tools/check-translations.sh --update  bring the files up to date (new texts then await
#                                         their translation in the file: Qt Linguist or an editor)
set -euo pipefail
cd "$(dirname "$0")/.."

lupdate=/usr/lib/qt6/bin/lupdate
[ -x "$lupdate" ] || lupdate="$(command -v lupdate || true)"
if [ -z "$lupdate" ]; then
  echo "lupdate not found (Debian package qt6-l10n-tools, see tools/install-deps.sh)" >&2
  exit 1
fi

# file, source language, target language, source folders. The core's texts are German (the
# window shows them as they are) and get English; the flasher's are English and get German.
files=(
  "cli/translations/kestrova-core_en.ts de en base firmware protocol serial"
  "cli/translations/kestrova-flash_de.ts en de cli"
)

# The first line of each message's source whose translation carries the given type.
texts_of_type() {
  awk -v type="$2" '
    /<source>/ { text = $0; sub(/.*<source>/, "", text); sub(/<\/source>.*/, "", text) }
    index($0, "type=\"" type "\"") { print "    " text }' "$1"
}

run_lupdate() {  # ts source-language target-language folders... (extra options in $options)
  local ts="$1" from="$2" to="$3"
  shift 3
  "$lupdate" -silent -locations none $options -source-language "$from" -target-language "$to" \
    -extensions cpp,h "$@" -ts "$ts"
}

if [ "${1:-}" = "--update" ]; then
  options=-no-obsolete
  for entry in "${files[@]}"; do
    read -r ts from to folders <<<"$entry"
    # shellcheck disable=SC2086
    run_lupdate "$ts" "$from" "$to" $folders
    echo "$ts: $(grep -c '<source>' "$ts") texts, $(grep -c 'type="unfinished"' "$ts") untranslated"
  done
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
options=
failed=0
for entry in "${files[@]}"; do
  read -r ts from to folders <<<"$entry"
  copy="$work/$(basename "$ts")"
  cp "$ts" "$copy"
  # shellcheck disable=SC2086
  if ! run_lupdate "$copy" "$from" "$to" $folders >"$work/lupdate.log" 2>&1; then
    cat "$work/lupdate.log" >&2
    echo "$ts: lupdate failed" >&2
    failed=1
    continue
  fi
  untranslated="$(texts_of_type "$copy" unfinished)"
  obsolete="$(texts_of_type "$copy" vanished; texts_of_type "$copy" obsolete)"
  if [ -n "$untranslated" ]; then
    echo "$ts: texts missing from the file or without a translation:" >&2
    echo "$untranslated" >&2
    failed=1
  fi
  if [ -n "$obsolete" ]; then
    echo "$ts: texts the sources no longer have (tools/check-translations.sh --update drops them):" >&2
    echo "$obsolete" >&2
    failed=1
  fi
  if [ -z "$untranslated" ] && [ -z "$obsolete" ] && ! cmp -s "$ts" "$copy"; then
    echo "$ts: not as lupdate writes it (run tools/check-translations.sh --update):" >&2
    diff -u "$ts" "$copy" | head -n 40 >&2 || true
    failed=1
  fi
  [ "$failed" = 0 ] && echo "$ts: $(grep -c '<source>' "$ts") texts, all translated"
done
exit "$failed"
