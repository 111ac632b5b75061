#!/usr/bin/env bash
# Checks the C++ layout against .clang-format with clang-format-14.
#   format-check.sh            the lines added or changed since the merge base with
#                              $KV_FORMAT_BASE (default main), committed or not; what CI runs.
#                              Renamed files count by their changed lines only.
#   format-check.sh --fix      reformats those lines in place
#   format-check.sh --all      every source file (fails on any difference)
#   format-check.sh --fix-all  reformats every source file in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tool=clang-format-14
command -v "$tool" >/dev/null || { echo "format-check: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
patterns=('*.cpp' '*.hpp' '*.h')

case "${1:-changed}" in
  --all)     git ls-files -- "${patterns[@]}" | xargs -r "$tool" --dry-run -Werror ;;
  --fix-all) git ls-files -- "${patterns[@]}" | xargs -r "$tool" -i ;;
  changed | --fix)
    mode=(--dry-run -Werror)
    [ "${1:-}" = --fix ] && mode=(-i)
    base=$(git merge-base HEAD "${KV_FORMAT_BASE:-main}" 2>/dev/null) || { echo "format-check: no ${KV_FORMAT_BASE:-main} to compare with; nothing checked"; exit 0; }
    # "<file> <first> <last>" for every added or changed range of lines.
    ranges=$(git diff -M -U0 --no-color --diff-filter=AMR "$base" -- "${patterns[@]}" | awk '
      /^\+\+\+ b\// { file = substr($0, 7) }
      /^@@ / {
        split($3, added, ",")
        first = substr(added[1], 2); count = (length(added) > 1) ? added[2] : 1
        if (count > 0) print file, first, first + count - 1
      }')
    status=0
    while read -r file; do
      [ -n "$file" ] || continue
      lines=()
      while read -r _ first last; do lines+=("--lines=$first:$last"); done < <(awk -v f="$file" '$1 == f' <<<"$ranges")
      "$tool" "${mode[@]}" "${lines[@]}" "$file" || status=1
    done < <(awk '{ print $1 }' <<<"$ranges" | sort -u)
    [ $status -eq 0 ] || echo "format-check: the lines above differ from .clang-format" >&2
    exit $status
    ;;
  *) echo "usage: format-check.sh [--fix|--all|--fix-all]" >&2; exit 2 ;;
esac
