#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is laid out as clang-format
# writes it with the tree's .clang-format; names each file that is not, and
# fails. With --fix, rewrites those files in place instead.
#
#   scripts/check-format.sh          check (what CI runs)
#   scripts/check-format.sh --fix    rewrite
#
# Settings (environment): CLANG_FORMAT=clang-format, the formatter to run
# (the style is written for clang-format 14).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$CLANG_FORMAT" >/dev/null ||
  { echo "check-format: $CLANG_FORMAT not found (install clang-format)" >&2; exit 2; }

fix=0
case ${1:-} in
  "") ;;
  --fix) fix=1 ;;
  *) echo "check-format: unknown option $1 (use --fix)" >&2; exit 2 ;;
esac

# The tracked sources; the fuzzers' seed and regression inputs are data.
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.h' ':!:fuzz/corpus' ':!:fuzz/regressions')
[[ ${#files[@]} -gt 0 ]] || { echo "check-format: no sources found (not a git checkout?)" >&2; exit 2; }

if [[ $fix == 1 ]]; then
  "$CLANG_FORMAT" -i "${files[@]}"
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

unformatted=()
for file in "${files[@]}"; do
  "$CLANG_FORMAT" --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not as $CLANG_FORMAT writes them:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "check-format: run scripts/check-format.sh --fix (or $CLANG_FORMAT -i <file>)" >&2
  exit 1
fi
echo "check-format: all ${#files[@]} files formatted"
