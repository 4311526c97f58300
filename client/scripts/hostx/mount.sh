m="$HOME/Host/$mount_name"
if ! command -v sshfs >/dev/null 2>&1; then
  echo "MOUNT_FAIL=虚拟机里没有 sshfs（新版系统镜像自带；也可以在虚拟机里 sudo apt install sshfs）"
else
  mkdir -p "$m"
  if sshfs -F "$d/config" "host:$host_dir" "$m" -o reconnect,ServerAliveInterval=10,idmap=user,follow_symlinks \
      </dev/null >/dev/null 2>"$d/sshfs.err"; then
    printf '%s' "$m" > "$d/mount"
    echo "MOUNT=$m"
    doc=$doc_mounted
  else
    echo "MOUNT_FAIL=$(head -c 300 "$d/sshfs.err" | tr '\n' ' ')"
    rmdir "$m" 2>/dev/null || true
  fi
fi
