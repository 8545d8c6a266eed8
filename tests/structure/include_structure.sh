#!/bin/sh
# include_structure.sh SOURCE_ROOT
# Checks the include structure of the deliverables (src/ and their public
# headers in include/) by reading their #include lines:
#   - no include cycle: the files form a graph without loops, so no
#     deliverable has two parts that each need the other;
#   - no arrow into standins/: a deliverable includes the outside components'
#     interfaces (interfaces/), never a stand-in's own files, and its CMake
#     file gives it no include folder there.
# An include is taken as the file it names beside the including file, else
# below one of the include roots (each folder in include/ and interfaces/);
# what resolves to neither (the system's headers) is not the project's.
set -eu
root=${1:?usage: include_structure.sh SOURCE_ROOT}
cd "$root"
status=0
fail() { echo "include_structure: $*" >&2; status=1; }

roots=$(find include interfaces -mindepth 1 -maxdepth 1 -type d | sort)
files=$(find src include -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) | sort)
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

for file in $files; do
  dir=$(dirname "$file")
  for name in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p' "$file"); do
    case $name in
      *standins/*) fail "$file includes $name, a stand-in's file" ;;
    esac
    target=""
    if [ -f "$dir/$name" ]; then
      target=$dir/$name
    else
      for r in $roots; do
        if [ -f "$r/$name" ]; then target=$r/$name; break; fi
      done
    fi
    [ -n "$target" ] || continue
    # The file's canonical name, so that "../x.h" and "x.h" are one node.
    target=$(realpath --relative-to=. "$target")
    case $target in
      standins/*) fail "$file includes $target, a stand-in's file" ;;
    esac
    if [ "$target" = "$file" ]; then
      fail "$file includes itself"
    fi
    echo "$file $target" >> "$edges"
  done
done

if ! tsort "$edges" > /dev/null 2> "$edges.loop"; then
  fail "include cycle:"
  sed 's/^tsort: /  /' "$edges.loop" >&2
fi
rm -f "$edges.loop"

# The deliverables' build files name no folder of the stand-ins: a stand-in
# is reached only as a linked target, through its interface.
if grep -n 'standins' $(find src -name CMakeLists.txt) >&2; then
  fail "a deliverable's CMakeLists.txt names standins/ (above)"
fi

count=$(wc -l < "$edges")
[ "$status" -eq 0 ] && echo "include_structure: $count includes of $(echo "$files" | wc -l) files, no cycle, none into standins/"
exit "$status"
