# Installs the newest release of the coding assistant from its signed manifest:
# through the host's network ("host": the host downloads into the shared folder)
# or the VM's own ("net"). Only a binary whose size and SHA-256 match the manifest,
# after gpgv accepted the manifest's signature, is ever installed; nothing
# downloaded is run before that. Status 0 when a new version is in place; otherwise
# the last line it printed says why not.
release_install() (
  how=$1
  base=__RELEASE_BASE__
  key=__RELEASE_KEY__
  label=经宿主下载
  [ "$how" = net ] && label=用虚拟机的网络下载
  give_up() {
    echo "VELTO $label：$*"
    exit 1
  }
  vdir="$HOME/.local/share/claude/versions"
  [ -n "$base" ] || give_up "这个客户端没有设定 Claude Code 的下载地址"
  if [ "$how" = host ]; then
    [ -f "$d/config" ] || give_up "本机执行的配置不在（~/.velto/host/config）"
    mountpoint -q "$HOME/Shared" || give_up "共享文件夹没有挂在 ~/Shared"
  fi
  [ -r "$key" ] || give_up "读不到发布签名的公钥 $key"
  for tool in gpg gpgv python3 curl sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || give_up "虚拟机里没有 $tool"
  done
  case "$(uname -m)" in
    x86_64) plat=linux-x64 ;;
    aarch64) plat=linux-arm64 ;;
    *) give_up "没有这种机器的版本：$(uname -m)" ;;
  esac
  channel=$(python3 -c 'import json,sys
try: print("stable" if json.load(open(sys.argv[1])).get("autoUpdatesChannel") == "stable" else "latest")
except Exception: print("latest")' "$HOME/.claude/settings.json")
  ver=$(curl -fsSL --max-time 30 "$base/$channel") || give_up "取不到最新的版本号（$base/$channel）"
  ver=$(printf '%s' "$ver" | tr -d '[:space:]')
  [[ $ver =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9.]+)?$ ]] || give_up "版本号不对：$(printf '%s' "$ver" | head -c 40 | tr -c '[:alnum:].+-' '?')"
  [ -s "$vdir/$ver" ] && give_up "Claude Code $ver 已经在虚拟机里了（$vdir/$ver）"
  cur=$(claude --version 2>/dev/null | head -n 1 | cut -d' ' -f1)
  if [ -n "$cur" ] && [ "$cur" != "$ver" ] && [ "$(printf '%s\n%s\n' "$ver" "$cur" | sort -V | tail -n 1)" = "$cur" ]; then
    give_up "装着的 $cur 比 $ver 新"
  fi
  mkdir -p "$vdir" "$HOME/.local/bin" || give_up "建不了 $vdir"
  w=$(mktemp -d "$(dirname "$vdir")/dl.XXXXXX") || give_up "建不了临时目录"
  fetched=
  trap 'rm -rf "$w"; [ -n "$fetched" ] && rm -f "$fetched"' EXIT
  mkdir -m 700 "$w/g" && gpg --homedir "$w/g" --batch --quiet --dearmor -o "$w/k.gpg" <"$key" ||
    give_up "发布签名的公钥用不了：$key"
  signed() {
    curl -fsSL --max-time 60 -o "$w/$1" "$base/$ver/$1" &&
      curl -fsSL --max-time 60 -o "$w/$1.sig" "$base/$ver/$1.sig" &&
      gpgv --keyring "$w/k.gpg" "$w/$1.sig" "$w/$1" >/dev/null 2>&1
  }
  entry() {
    python3 -c 'import json,sys
m = json.load(open(sys.argv[1]))
e = m["platforms"][sys.argv[3]] if m.get("version") == sys.argv[2] else {}
print(e.get("checksum", ""), e.get("size", ""))' "$w/$1" "$ver" "$plat" 2>/dev/null
  }
  signed manifest.json || give_up "manifest 验签失败"
  read -r sum size < <(entry manifest.json)
  file=claude dsum=$sum dsize=$size
  if command -v zstd >/dev/null 2>&1 && signed manifest.zst.json; then
    read -r dsum dsize < <(entry manifest.zst.json)
    file=claude.zst
  fi
  for h in "$sum" "$dsum"; do [[ $h =~ ^[0-9a-f]{64}$ ]] || give_up "manifest 里没有 $plat 的校验值"; done
  for n in "$size" "$dsize"; do [[ $n =~ ^[0-9]+$ ]] || give_up "manifest 里没有 $plat 的大小"; done
  url="$base/$ver/$plat/$file"
  if [ "$how" = host ]; then
    echo "VELTO 用这台电脑的网络下载 Claude Code $ver（$((dsize / 1048576)) MB）…"
    if ! timeout 1800 ssh -F "$d/config" host "velto-fetch $url $dsum $dsize" </dev/null; then
      echo "VELTO 经宿主下载没成功，改用虚拟机的网络"
      exit 1
    fi
    fetched="$HOME/Shared/.velto-dl/$dsum"
    cp "$fetched" "$w/$file" || give_up "共享文件夹里没有下载好的文件"
  else
    echo "VELTO 用虚拟机的网络下载 Claude Code $ver（$((dsize / 1048576)) MB）…"
    curl -fsSL --retry 2 --max-time 1800 -o "$w/$file" "$url" || give_up "下载没成功（$url）"
  fi
  mismatch="校验不符，不用这个文件"
  [ "$(stat -c %s "$w/$file")" = "$dsize" ] && [ "$(sha256sum <"$w/$file" | cut -d' ' -f1)" = "$dsum" ] ||
    give_up "$mismatch"
  if [ "$file" = claude.zst ]; then
    zstd -q -d -c "$w/claude.zst" | head -c "$size" >"$w/claude" || give_up "解压没成功"
    [ "$(stat -c %s "$w/claude")" = "$size" ] && [ "$(sha256sum <"$w/claude" | cut -d' ' -f1)" = "$sum" ] ||
      give_up "$mismatch"
  fi
  chmod 755 "$w/claude" && timeout 30 "$w/claude" --version >/dev/null 2>&1 || give_up "$ver 在这台虚拟机上运行不了"
  mv -f "$w/claude" "$vdir/$ver" && ln -sfn "$vdir/$ver" "$HOME/.local/bin/claude" || give_up "放不进 $vdir"
  echo "VELTO Claude Code $ver 已放好"
)
via_host() { release_install host; }
# A fresh installation: the release, then the assistant's own install step on it.
release_setup() {
  release_install "$1" || return 1
  local link
  link=$(readlink "$HOME/.local/bin/claude")
  "$HOME/.local/bin/claude" install "${link##*/}" >/dev/null 2>&1
  hash -r
  command -v claude >/dev/null 2>&1
}
via_host_install() { release_setup host; }
via_net_install() { release_setup net; }
