#!/usr/bin/env bash
# One-off move: sorts tools/ by purpose, puts the description builder beside the product folders
# and gives the operator's `sampledb` its own source under programs/. Run once from the top of a
# clean work tree, then build, run the tests and commit the result as one commit:
#
#   bash scripts/sort_tools.sh && bash scripts/test.sh && git commit -qm "tools/ sorted by purpose"
#
# It moves files with `git mv`, rewrites the paths that name them (CMake, scripts, tests, the
# Python programs' own paths, comments and READMEs) and writes tools/README.md. Every rewrite
# checks that the text it changes is there, so a file that changed since this script was written
# stops it with a message instead of being half-moved (the work tree is then restored with
# `git reset -q --hard && git clean -fdq tools desctool programs`).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "$(git status --porcelain)" ]; then
  echo "sort_tools: the work tree is not clean" >&2
  exit 1
fi
if [ ! -d tools/desctool ]; then
  echo "sort_tools: tools/ is sorted already" >&2
  exit 1
fi

BENCH=(dsbench.cpp ndxbench.cpp recdbbench.cpp searchbench.cpp tcpecho.cpp
       bench_dataservice.py bench_stall.py bench_tcp.py)
CHECK=(ndxcheck.py diskfull.py killrun.py damagerun.py backuprun.py)
GEN=(gen_marcmaps.py gen_marctables.py gen_owncharset.py mkdbdesc.cpp)
DEV=(clientprobe.cpp clinet.cpp cliwork.cpp dbdump.cpp fldpath.cpp impread.cpp keycut.cpp
     libctx.cpp marcclient.cpp marcexport.cpp memrec.cpp ndxtool.cpp nettool.cpp pckdump.cpp
     qblock.cpp qbuild.cpp qcomp.cpp recdb.cpp reqbuild.cpp skprint.cpp tcpstub.cpp thtool.cpp
     cmdlines.h fieldargs.h recdbproj.h recdisp.h recfilt.h serverdb.h tooldesc.h loopback_port.py)
PROGRAMS=(sampledb.cpp sampledb_fields.h)

# Every file of tools/ (besides sample/ and bench/import_bench) must have a place.
known=" ${BENCH[*]} ${CHECK[*]} ${GEN[*]} ${DEV[*]} ${PROGRAMS[*]} "
for f in tools/*; do
  n=$(basename "$f")
  case "$n" in desctool | sample | bench | README.md) continue ;; esac
  if [[ "$known" != *" $n "* ]]; then
    echo "sort_tools: tools/$n has no place in this script; add it to a list" >&2
    exit 1
  fi
done

# ---- Moves --------------------------------------------------------------------------------------
SED_PATHS=()  # sed expressions: old path -> new path, for every text that names a moved file
move() {  # move DIR FILE...
  local dir=$1
  shift
  mkdir -p "$dir"
  for n in "$@"; do
    git mv "tools/$n" "$dir/$n"
    SED_PATHS+=(-e "s#\\btools/$n\\b#$dir/$n#g")
    # A program is also named without its extension (tools/ndxtool).
    case "$n" in *.cpp) SED_PATHS+=(-e "s#\\btools/${n%.cpp}\\b#$dir/${n%.cpp}#g") ;; esac
  done
}
move tools/bench "${BENCH[@]}"
move tools/check "${CHECK[@]}"
move tools/gen "${GEN[@]}"
move tools/dev "${DEV[@]}"
move programs "${PROGRAMS[@]}"
git mv tools/desctool desctool
SED_PATHS+=(-e 's#\btools/desctool\b#desctool#g')

# The texts that name moved paths: everything tracked but the moved binaries' data.
mapfile -t texts < <(git grep -lIE 'tools/' -- . ':!scripts/sort_tools.sh' ':!tools/sample/*.txt' \
                     ':!tools/sample/*.qcs' ':!tools/sample/*.cfg' || true)
for f in "${texts[@]}"; do
  sed -i -E "${SED_PATHS[@]}" "$f"
done

# ---- Rewrites the moves need beyond the path names ----------------------------------------------
replace() {  # replace FILE OLD NEW: a literal replacement that must match
  python3 - "$@" <<'EOF'
import sys
f, old, new = sys.argv[1:4]
t = open(f, encoding="utf-8").read()
if old not in t:
    sys.exit("sort_tools: %s no longer holds %r; update the script" % (f, old))
open(f, "w", encoding="utf-8").write(t.replace(old, new))
EOF
}

# CMake (the description builder's paths are rewritten above): the tool programs one folder deeper, sampledb a
# program of its own. The tools' shared headers (serverdb.h, tooldesc.h, ...) are in tools/dev.
replace CMakeLists.txt '# dbdef/varkona2/ is written with the builder; the programs of tools/ and the tests use them.' \
  '# dbdef/varkona2/ is written with the builder; sampledb, the programs of tools/ and the tests use them.'
replace CMakeLists.txt '# Developer tools: every tools/<name>.cpp is one program.
file(GLOB tool_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp)' \
  '# Developer tools: every tools/<purpose>/<name>.cpp is one program (tools/README.md).
file(GLOB tool_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*/*.cpp)'
replace CMakeLists.txt '  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE vk_all)' \
  '  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE vk_all)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tools/dev ${CMAKE_SOURCE_DIR}/programs)'
replace CMakeLists.txt 'foreach(prog dorvik skarvel ostrana)
  if(EXISTS ${CMAKE_SOURCE_DIR}/programs/${prog}.cpp)
    add_executable(${prog} ${CMAKE_SOURCE_DIR}/programs/${prog}.cpp)
    target_link_libraries(${prog} PRIVATE vk_all)' \
  'foreach(prog dorvik skarvel ostrana sampledb)
  if(EXISTS ${CMAKE_SOURCE_DIR}/programs/${prog}.cpp)
    add_executable(${prog} ${CMAKE_SOURCE_DIR}/programs/${prog}.cpp)
    target_link_libraries(${prog} PRIVATE vk_all)
    target_include_directories(${prog} PRIVATE ${CMAKE_SOURCE_DIR}/tools/dev)'

# Python programs one folder deeper: their idea of the repository's top, of the sample folder
# and of the shared loopback_port module.
DEVPATH='sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dev"))'
for f in tools/gen/gen_marcmaps.py tools/gen/gen_marctables.py tools/gen/gen_owncharset.py; do
  replace "$f" 'ROOT = os.path.dirname(HERE)' 'ROOT = os.path.dirname(os.path.dirname(HERE))'
done
replace tools/check/diskfull.py 'REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)' "REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, \"tools\", \"dev\"))
sys.path.insert(0, os.path.join(REPO, \"tools\", \"bench\"))"
replace tools/check/diskfull.py 'os.path.join(HERE, "bench_dataservice.py")' 'os.path.join(REPO, "tools", "bench", "bench_dataservice.py")'
replace tools/check/killrun.py 'ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "sample"))' \
  'ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "sample"))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev"))'
replace tools/check/killrun.py 'NDXCHECK = os.path.join(ROOT, "tools", "ndxcheck.py")' 'NDXCHECK = os.path.join(ROOT, "tools", "check", "ndxcheck.py")'
replace tools/check/killrun.py 'LOAD = os.path.join(ROOT, "tools", "bench_dataservice.py")' 'LOAD = os.path.join(ROOT, "tools", "bench", "bench_dataservice.py")'
replace tools/check/backuprun.py 'ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))' \
  'ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "check"))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev"))'
replace tools/check/damagerun.py 'REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))' \
  'REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))'
replace tools/bench/bench_stall.py 'sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))' "$DEVPATH"
for f in tools/bench/bench_dataservice.py tools/bench/bench_stall.py; do
  replace "$f" 'os.path.join(here, "sample", "catalogue.txt")' 'os.path.join(here, "..", "sample", "catalogue.txt")'
done
replace tools/bench/bench_dataservice.py '"..", "qvcore", "owncharset.tsv")' '"..", "..", "qvcore", "owncharset.tsv")'
for f in tools/bench/bench_dataservice.py tools/bench/bench_tcp.py; do
  replace "$f" '
from loopback_port import free_port' "
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), \"dev\"))
from loopback_port import free_port  # noqa: E402"
done
grep -q '^import os' tools/bench/bench_tcp.py || replace tools/bench/bench_tcp.py 'import struct
' 'import os
import struct
'

# ---- tools/README.md ----------------------------------------------------------------------------
cat >tools/README.md <<'EOF'
# tools/

Programs and scripts around the product, sorted by purpose. Every `<folder>/<name>.cpp` is one
program of the build (`build/<name>`); none of them is part of what ships, and none uses `tests/`.
The product's own programs are in `programs/` (`dorvik`, `skarvel`, `ostrana`, the operator's
`sampledb`); the description builder they and these tools link is `desctool/`.

| folder   | purpose |
|----------|---------|
| `bench/` | benchmarks, run on demand on the release build, never in CI: `dsbench`, `ndxbench`, `recdbbench`, `searchbench` (against SQLite), `bench_tcp.py` with its baseline `tcpecho`, `bench_stall.py`, `bench_dataservice.py` (also the counter load of the kill run), `import_bench` (the importer against zebraidx and SQLite) |
| `check/` | independent checkers and long runs: `ndxcheck.py` (index set files from their format), `killrun.py` (kill run), `diskfull.py` (disk-full run), `damagerun.py` (damage and repair run), `backuprun.py` (backup while writing) |
| `gen/`   | generators of checked-in tables (`gen_marcmaps.py`, `gen_marctables.py`, `gen_owncharset.py`; the tests compare their output with the files) and `mkdbdesc` (the sample description as a module or C source) |
| `dev/`   | developer tools and test drivers that open one unit to the command line (`pckdump`, `ndxtool`, `recdb`, `thtool`, `nettool`, `tcpstub`, `clinet`, `cliwork`, ...), their shared headers, and `loopback_port.py` |
| `sample/` | the sample catalogue and its converters (`catalogue.txt`, `cat2qcs.py`, `marcxml2cat.py`) |
EOF
git add tools/README.md

# Nothing may still name a moved file at its old place.
old=$(git grep -nIE -e "tools/($(IFS='|'; echo "${BENCH[*]} ${CHECK[*]} ${GEN[*]} ${DEV[*]} ${PROGRAMS[*]}" | sed 's/ /|/g; s/\./\\./g')|desctool)\\b" -- . ':!scripts/sort_tools.sh' || true)
if [ -n "$old" ]; then
  echo "sort_tools: paths left at their old place:" >&2
  echo "$old" >&2
  exit 1
fi
git add -A tools desctool programs CMakeLists.txt tests scripts
git add -u
echo "sort_tools: done; build, test and commit"
