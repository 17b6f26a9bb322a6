#!/usr/bin/env bash
# Compiler launcher for the precompiled header under clang:
#   pch-sum.sh SOURCE_DIR BINARY_DIR ccache COMPILER ARGS...
# clang's precompiled header records the folder it was built in, so the same header built in
# another checkout differs byte for byte, and ccache (which hashes the header a compile uses)
# misses on every file. ccache hashes "<header>.sum" instead when it exists
# (pch_external_checksum): after a successful build of the header this writes that file, from
# what decides the header's contents: the compiler, its arguments with the checkout's folders
# taken out, and the header's text as preprocessed. The old sum goes first, so a failed or
# changed build never leaves one that names other contents.
set -u -o pipefail
src=$1 bin=$2
shift 2
out="" emit=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -o) out=${args[i + 1]} ;;
    -emit-pch) emit=1 ;;
  esac
done
if [ "$emit" = 0 ] || [ -z "$out" ]; then
  exec "$@"
fi
rm -f "$out.sum"
"$@" || exit $?

# The same compile, preprocessed: drop the launcher, the output and depfile options and -emit-pch.
compiler=${args[1]}
pp=()
for ((i = 1; i < ${#args[@]}; i++)); do
  a=${args[i]}
  case "$a" in
    -o | -MT | -MF) i=$((i + 1)); continue ;;
    -MD | -c) continue ;;
    -Xclang)
      if [ "${args[i + 1]}" = "-emit-pch" ]; then i=$((i + 1)); continue; fi ;;
  esac
  pp+=("$a")
done
{
  "$compiler" --version
  printf '%s\n' "${args[@]:2}" | sed -e "s#$bin#<bin>#g" -e "s#$src#<src>#g"
  "${pp[@]}" -E -P -o - | sha256sum
} > "$out.sum.in" && sha256sum < "$out.sum.in" > "$out.sum.tmp" || { rm -f "$out.sum.in" "$out.sum.tmp"; exit 0; }
rm -f "$out.sum.in"
mv -f "$out.sum.tmp" "$out.sum"
