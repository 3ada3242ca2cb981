#!/usr/bin/env bash
# Entry script: ./dev.sh run | test | stress | bench | fuzz | tsan | interop
# interop (not part of test): installs the office suite, writes back an edit
# of LibreOffice-made documents and has the suite reopen them (as text and as
# PDF) to show every untouched paragraph, link, bookmark, note and image; any
# .docx files given are checked instead.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=build
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# The program does its vector maths on one BLAS thread; without this OpenBLAS
# starts a spinning thread per core at load, before the program can limit it.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}

deps() {
  ./scripts/install-deps.sh
}

configure() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
}

build() {
  cmake --build "$BUILD_DIR" -j "$JOBS" "$@"
}

cmd=${1:-}
shift || true
case "$cmd" in
  run)
    deps; configure; build --target velmora
    exec "$BUILD_DIR/velmora" "$@"
    ;;
  test)
    deps; configure; build
    cd "$BUILD_DIR"
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$JOBS" --timeout 300 "$@"
    ;;
  stress)
    # The window tests, several rounds, while busy loops keep every processor
    # occupied: a test that only passes on an idle machine fails here.
    deps; configure; build
    ROUNDS=${STRESS_ROUNDS:-3}
    LOADERS=${STRESS_LOAD:-$(nproc 2>/dev/null || echo 2)}
    # The busy loops end by themselves after this long, whatever happens to the script.
    LOAD_SECONDS=${STRESS_LOAD_SECONDS:-3600}
    loaders=()
    stop_load() {
      if [ ${#loaders[@]} -gt 0 ]; then
        kill "${loaders[@]}" 2>/dev/null || true
        wait "${loaders[@]}" 2>/dev/null || true
      fi
      loaders=()
    }
    trap stop_load EXIT INT TERM
    for _ in $(seq "$LOADERS"); do
      timeout "$LOAD_SECONDS" bash -c 'while :; do :; done' &
      loaders+=($!)
    done
    echo "== $LOADERS busy loops running beside the window tests"
    cd "$BUILD_DIR"
    failed=()
    for round in $(seq "$ROUNDS"); do
      echo "== stress round $round of $ROUNDS"
      QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$JOBS" --timeout 300 -L '^(ui_tests|screenshot)$' "$@" \
        || failed+=("$round")
    done
    stop_load
    if [ ${#failed[@]} -gt 0 ]; then
      echo "window tests failed under load in round(s): ${failed[*]}" >&2
      exit 1
    fi
    ;;
  bench)
    ./scripts/install-deps.sh --bench; configure; build
    for b in "$BUILD_DIR"/bench/*_bench; do
      [ -x "$b" ] || continue
      echo "== $(basename "$b")"
      "$b" "$@"
    done
    ;;
  fuzz)
    ./scripts/install-deps.sh --fuzz
    FUZZ_DIR=build-fuzz
    if [ ! -f "$FUZZ_DIR/build.ninja" ]; then
      CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELMORA_FUZZ=ON -DVELMORA_BUILD_UI=OFF -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
    fi
    cmake --build "$FUZZ_DIR" -j "$JOBS"
    FUZZ_SECONDS=${FUZZ_SECONDS:-60}
    # A single input that runs longer than this counts as a finding (a hang).
    FUZZ_INPUT_TIMEOUT=${FUZZ_INPUT_TIMEOUT:-10}
    failed=()
    for f in "$FUZZ_DIR"/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      mkdir -p "$FUZZ_DIR/corpus/$name"
      echo "== $name (${FUZZ_SECONDS}s)"
      # Known faults of system libraries that the program contains otherwise.
      sanitizer_env=()
      supp="$PWD/fuzz/suppressions/$name"
      [ -f "$supp.asan" ] && sanitizer_env+=("ASAN_OPTIONS=suppressions=$supp.asan")
      [ -f "$supp.lsan" ] && sanitizer_env+=("LSAN_OPTIONS=suppressions=$supp.lsan")
      # One target's finding must not keep the others from running.
      env "${sanitizer_env[@]}" "$f" -max_total_time="$FUZZ_SECONDS" -timeout="$FUZZ_INPUT_TIMEOUT" \
        -artifact_prefix="$FUZZ_DIR/$name-" \
        "$FUZZ_DIR/corpus/$name" "fuzz/seeds/${name#fuzz_}" || failed+=("$name")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz findings in: ${failed[*]} (inputs under $FUZZ_DIR/)" >&2
      exit 1
    fi
    ;;
  tsan)
    deps
    TSAN_DIR=build-tsan
    if [ ! -f "$TSAN_DIR/build.ninja" ]; then
      CC=gcc CXX=g++ cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_FLAGS="-fsanitize=thread -O1 -g" -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g" \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
        -DVELMORA_BUILD_UI=OFF -DVELMORA_BUILD_BENCH=OFF
    fi
    cmake --build "$TSAN_DIR" -j "$JOBS" --target support_tests engine_tests core_tests connector_tests velmora-xls-reader
    cd "$TSAN_DIR"
    # The suppressions cover system libraries built without TSan, never our code.
    # libgomp is not TSan-aware, so OpenMP and OpenBLAS stay on one thread;
    # glib's slice allocator hands memory between threads behind futexes
    # TSan cannot see, so slices come from malloc instead.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../scripts/tsan.supp ${TSAN_OPTIONS:-}"
    export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 G_SLICE=always-malloc
    # The script checks are not compiled code; ./dev.sh test runs them.
    ctest --output-on-failure -j "$JOBS" --timeout 900 -E '^(layer_check|format_check)' "$@"
    ;;
  interop)
    ./scripts/install-deps.sh --interop; configure; build --target docx_write_back_edit
    python3 scripts/check-interop.py "$BUILD_DIR/tests/docx_write_back_edit" "$@"
    ;;
  *)
    echo "usage: ./dev.sh run|test|stress|bench|fuzz|tsan|interop" >&2
    exit 2
    ;;
esac
