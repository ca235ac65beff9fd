#!/usr/bin/env bash
# Makes a flat apt repository of the Debian packages in DEBS_DIR (where
# dpkg-buildpackage left them: the directory above the tree) in REPO_DIR:
# the .deb files, Packages, Packages.gz and Release, made by apt-ftparchive
# (package apt-utils, installed when missing). An existing REPO_DIR is
# replaced. The repository is not signed: apt takes it with [trusted=yes].
#   scripts/apt-repo.sh DEBS_DIR REPO_DIR
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 DEBS_DIR REPO_DIR" >&2
  exit 2
fi
debs_dir=$1
repo=$2
export DEBIAN_FRONTEND=noninteractive
. "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"
zel_install_packages_now apt-utils
shopt -s nullglob
debs=("$debs_dir"/*.deb)
if [ ${#debs[@]} -eq 0 ]; then
  echo "$0: no .deb file in $debs_dir" >&2
  exit 1
fi
rm -rf "$repo"
mkdir -p "$repo"
cp "${debs[@]}" "$repo/"
cd "$repo"
apt-ftparchive packages . >Packages
gzip -9nk Packages
apt-ftparchive -o APT::FTPArchive::Release::Origin=ZEL_filter -o APT::FTPArchive::Release::Label=ZEL_filter \
  -o APT::FTPArchive::Release::Suite=bookworm release . >Release
echo "$(grep -c '^Package:' Packages) packages in $PWD"
