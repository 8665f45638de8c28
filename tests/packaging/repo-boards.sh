# shellcheck shell=bash
# Boards for the repository checks (check-repo, check-repo-fleet), sourced:
# each board is a directory holding what apt and dpkg keep on a board
# (state, cache, /etc/apt, and the root dpkg installs into), so a board can
# install tarn-pivot-archive-keyring from the repository and upgrade it as
# a real one would, without touching this machine. apt takes the board's
# directory as its Dir through APT_CONFIG, so it reads the board's own
# apt.conf.d (where an earlier keyring package put a conffile).
#
# dpkg installs into the board's directory (--root) and runs the
# maintainer scripts without a chroot there (--force-script-chrootless,
# with DPKG_ROOT the board's directory, which dpkg-maintscript-helper
# honours): the board has no shell of its own. So a board installs only
# tarn-pivot-archive-keyring, whose scripts call dpkg-maintscript-helper
# and nothing else; apt refuses any other package before dpkg runs
# (DPkg::Pre-Install-Pkgs), since its scripts would act on this machine.

# board_make DIR URI SUITE COMPONENT [SIGNED-BY]: a new board with one
# deb822 source for the repository at URI. Its Signed-By is the keyring
# package's file inside DIR, where a real board has /usr/share/keyrings/,
# or SIGNED-BY.
board_make() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"/var/lib/dpkg/info "$dir"/var/lib/dpkg/updates "$dir"/var/lib/apt/lists/partial \
    "$dir"/var/cache/apt/archives/partial "$dir"/var/log/apt "$dir"/usr/share/keyrings \
    "$dir"/etc/apt/apt.conf.d "$dir"/etc/apt/sources.list.d "$dir"/etc/apt/preferences.d "$dir"/etc/apt/trusted.gpg.d
  : >"$dir/var/lib/dpkg/status"
  cat >"$dir/apt.conf" <<EOF
Dir "$dir/";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
Debug::NoLocking "true";
APT::Sandbox::User "root";
DPkg::Options { "--root=$dir"; "--force-script-chrootless"; "--log=$dir/var/log/dpkg.log"; };
DPkg::Pre-Install-Pkgs { "! grep -v -e '/tarn-pivot-archive-keyring_[^/]*_all[.]deb\$'"; };
EOF
  cat >"$dir/etc/apt/sources.list.d/tarn-pivot.sources" <<EOF
Types: deb
URIs: $2
Suites: $3
Components: $4
Signed-By: ${5:-$dir/usr/share/keyrings/tarn-pivot-archive-keyring.gpg}
EOF
}

# board_run DIR COMMAND...: COMMAND with the board's apt configuration. With
# BOARD_APT_ROOT set (a root directory holding another Debian's apt, dpkg
# and faketime), COMMAND runs chrooted there, in a mount namespace of its
# own where BOARD_SHARE (the directory holding the boards and the
# repository) is at the same path, /tmp is a tmpfs of its own and
# /dev/shm is this machine's (where a preloaded libfaketime keeps the
# clock it shares with its children, and the faketime wrapper removes it
# again), so nothing is left in that root.
board_run() {
  local dir=$1; shift
  if [ -z "${BOARD_APT_ROOT:-}" ]; then
    APT_CONFIG=$dir/apt.conf "$@"
    return
  fi
  unshare -m sh -c '
    root=$1 share=$2; shift 2
    mount --make-rprivate / && mount -t tmpfs tmpfs "$root/tmp" && mount --bind /dev/shm "$root/dev/shm" && mkdir -p "$root$share" &&
      mount --bind "$share" "$root$share" && exec chroot "$root" "$@"' \
    sh "$BOARD_APT_ROOT" "$BOARD_SHARE" env APT_CONFIG="$dir/apt.conf" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# board DIR [faketime ARG...] COMMAND...: COMMAND (apt-get, apt-cache) on
# the board, its output in DIR/apt.log, its exit status in $board_status.
# With faketime first, under the board's own clock (faketime -f ARG).
board() {
  local dir=$1; shift
  board_run "$dir" "$@" </dev/null >"$dir/apt.log" 2>&1
  board_status=$?
  echo "exit $board_status" >>"$dir/apt.log"
  return $board_status
}
board_status=0
board_log() { sed 's/^/    /' "$1/apt.log"; }
board_said() { grep -qE "$2" "$1/apt.log"; }
# board_candidate DIR PACKAGE: the version apt would install
board_candidate() { board_run "$1" apt-cache policy "$2" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }
# board_installed DIR PACKAGE: the version dpkg has installed on the board
board_installed() { dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${db:Status-Abbrev}${Version}' "$2" 2>/dev/null | sed -n 's/^ii *//p'; }
# board_keys DIR: the fingerprints in the board's keyring file, sorted
board_keys() {
  gpg --batch --with-colons --show-keys "$1/usr/share/keyrings/tarn-pivot-archive-keyring.gpg" 2>/dev/null |
    awk -F: '$1 == "pub" {p = 1} $1 == "fpr" && p {print $10; p = 0}' | sort
}
