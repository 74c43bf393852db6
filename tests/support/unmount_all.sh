#!/bin/sh
# Unmounts every FUSE mount below DIR that a killed test left behind
# (fusermount3 -u, then -uz for one that is busy or whose daemon is gone).
#   unmount_all.sh DIR
dir=$1
awk -v dir="$dir/" '$3 ~ /^fuse/ && index($2, dir) == 1 { print $2 }' /proc/mounts |
  while read -r mount_point; do
    echo "unmounting $mount_point"
    fusermount3 -u "$mount_point" 2>/dev/null || fusermount3 -uz "$mount_point"
  done
exit 0
