# Shared by the scripts: the repository root, the build folder, and installing what is missing.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# UVO_SANITIZE=address (with undefined behaviour) or thread builds an instrumented copy in a
# folder of its own.
case "${UVO_SANITIZE:-}" in
  "") DEFAULT_BUILD_DIR="$ROOT/build" ;;
  address) DEFAULT_BUILD_DIR="$ROOT/build-asan" ;;
  thread) DEFAULT_BUILD_DIR="$ROOT/build-tsan" ;;
  *)
    echo "UVO_SANITIZE is address or thread" >&2
    exit 2
    ;;
esac
BUILD_DIR="${UVO_BUILD_DIR:-$DEFAULT_BUILD_DIR}"
# Parallel jobs of the build and of the native tests.
JOBS="${UVO_JOBS:-$(nproc)}"

# Packages to build and run the program.
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  nlohmann-json3-dev libsimdjson-dev libbrotli-dev libicu-dev libgtest-dev libgmock-dev
)
# Packages the test suites use on top of those.
TEST_PACKAGES=(
  xvfb xauth x11-utils openbox xdotool chromium python3 python3-dbusmock dbus locales
  at-spi2-core gir1.2-atspi-2.0 python3-gi
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet; does nothing when all are there.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

ensure_node_modules() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "node and npm are needed (Node.js 20.19 or later)" >&2
    exit 1
  fi
  # npm ci from the committed lock file, again only when the lock file changed.
  if [ ! -f "$ROOT/node_modules/.package-lock.json" ] || [ "$ROOT/package-lock.json" -nt "$ROOT/node_modules/.package-lock.json" ]; then
    (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
