#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; only the
# missing ones are installed, so a second run does nothing. With --bench it
# also installs the tools the benchmarks compare against (never needed by the
# program or the tests), with --fuzz the compiler of the fuzz targets, with
# --interop the office suite that ./dev.sh interop has reopen written files.
# usage: install-deps.sh [--bench | --fuzz | --interop]
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ make cmake ninja-build pkg-config git ccache clang-format
  # engine and services
  nlohmann-json3-dev libcurl4-openssl-dev libpcre2-dev libutf8proc-dev libssl-dev
  libfaiss-dev libopenblas-dev
  libpoppler-glib-dev libzip-dev libpugixml-dev libfreexl-dev libgmime-3.0-dev
  libhunspell-dev hunspell-en-us zlib1g-dev
  python3 python3-dev python3-pandas python3-numpy pybind11-dev
  # the script runner's confinement: the system-call filter and the sandbox
  libseccomp-dev bubblewrap
  # windows
  qt6-base-dev libgl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # screenshots of the windows on a virtual display; the labels' emoji
  xvfb xauth fonts-noto-color-emoji
)

# The peers of ./dev.sh bench, run on the same files: pypdf and pdftotext for
# PDF text, pandas read_excel with openpyxl for workbooks.
BENCH_PACKAGES=(
  python3-pypdf python3-openpyxl poppler-utils python3-pandas
  # networkx spring_layout (over scipy) for the entity-network layout
  python3-networkx python3-scipy
  # python-docx for the word-processor write-back
  python3-docx
)

# ./dev.sh fuzz: clang with libFuzzer and the sanitizers' runtimes (in
# libclang-rt-14-dev), and clang's OpenMP library for the engine's FAISS.
FUZZ_PACKAGES=(clang libclang-rt-14-dev libomp-14-dev)

# ./dev.sh interop: LibreOffice without its windows, and pdftotext for its PDFs.
INTEROP_PACKAGES=(libreoffice-writer-nogui libreoffice-calc-nogui poppler-utils)

case "${1:-}" in
  --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
  --fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
  --interop) PACKAGES+=("${INTEROP_PACKAGES[@]}") ;;
esac

# DuckDB's read_csv, the CSV benchmarks' multi-threaded peer, comes from the npm
# registry (through npm, when node is installed) into the build folder beside
# the benchmarks (BUILD_DIR, default build).
install_duckdb() {
  local dir="${BUILD_DIR:-build}/bench/duckdb"
  if [ -d "$dir/node_modules/@duckdb/node-api" ] || ! command -v npm >/dev/null; then
    return 0
  fi
  mkdir -p "$dir"
  echo "Installing @duckdb/node-api into $dir"
  npm install --prefix "$dir" --no-audit --no-fund --silent @duckdb/node-api
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi

  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--bench" ]; then
  install_duckdb
fi
