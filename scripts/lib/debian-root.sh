# Clean Debian roots made with debootstrap, for tests that must see the
# project as a new machine sees it. Sourced, not run; the caller sets
# `set -euo pipefail` and defines die().

# The Debian archive apt already uses (a deb822 URIs line or a one-line
# entry), or TARVO_DEBIAN_MIRROR.
debian_mirror() {
  local mirror=${TARVO_DEBIAN_MIRROR:-}
  if [[ -z $mirror ]]; then
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      sed -n 's|^URIs:[[:space:]]*\(\S*/debian\)/\{0,1\}[[:space:]]*$|\1|p' | head -n 1)
  fi
  if [[ -z $mirror ]]; then
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's|^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}\(\S*/debian\)/\{0,1\}[[:space:]].*|\2|p' |
      head -n 1)
  fi
  [[ -n $mirror ]] || die "no Debian mirror in apt's sources; set TARVO_DEBIAN_MIRROR"
  echo "$mirror"
}

# This machine's release (bookworm, trixie).
debian_codename() { (. /etc/os-release && echo "${VERSION_CODENAME:?}"); }

# A new folder for a root, 0755 as every root folder is (mktemp makes it
# 0700, which services running as other users cannot pass).
new_root_folder() {
  local folder
  folder=$(mktemp -d /var/tmp/tarvo-clean-root.XXXXXX)
  chmod 0755 "$folder"
  echo "$folder"
}

# debootstrap RELEASE into FOLDER from MIRROR, quiet unless it fails.
debootstrap_root() {
  local release=$1 folder=$2 mirror=$3 include=${4:-}
  debootstrap --variant=minbase ${include:+--include="$include"} "$release" "$folder" \
      "$mirror" >"$folder.log" 2>&1 ||
    { tail -n 20 "$folder.log" >&2; rm -f "$folder.log"; die "debootstrap $release failed"; }
  rm -f "$folder.log"
  cp /etc/resolv.conf "$folder/etc/resolv.conf"
  # Services never start in the root, whatever a maintainer script asks.
  printf '#!/bin/sh\nexit 101\n' >"$folder/usr/sbin/policy-rc.d"
  chmod +x "$folder/usr/sbin/policy-rc.d"
}

# Unmounts whatever is mounted below FOLDER, deepest first, and removes it;
# a folder that still has mounts is left in place, said so.
remove_root() {
  local folder=$1 mount_point
  while read -r mount_point; do
    umount -l "$mount_point" 2>/dev/null || true
  done < <(awk -v t="$folder" 'index($2, t) == 1 { print $2 }' /proc/self/mounts | sort -r)
  if awk -v t="$folder" 'index($2, t) == 1 { found = 1 } END { exit !found }' /proc/self/mounts
  then
    echo "clean-root: $folder still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$folder"
  fi
}
