# Installs the newest release of the coding assistant from its signed manifest:
# through the host's network ("host": the host downloads into the shared folder)
# or the VM's own ("net"). Only a binary whose size and SHA-256 match the manifest,
# after gpgv accepted the manifest's signature, is ever installed; nothing
# downloaded is run before that. Status 0 when a new version is in place.
release_install() (
  how=$1
  base=__RELEASE_BASE__
  key=__RELEASE_KEY__
  label=经宿主下载
  [ "$how" = net ] && label=用虚拟机的网络下载
  vdir="$HOME/.local/share/claude/versions"
  [ -n "$base" ] || exit 1
  if [ "$how" = host ]; then
    [ -f "$d/config" ] && mountpoint -q "$HOME/Shared" || exit 1
  fi
  [ -r "$key" ] || exit 1
  for tool in gpg gpgv python3 curl sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || exit 1
  done
  case "$(uname -m)" in
    x86_64) plat=linux-x64 ;;
    aarch64) plat=linux-arm64 ;;
    *) exit 1 ;;
  esac
  channel=$(python3 -c 'import json,sys
try: print("stable" if json.load(open(sys.argv[1])).get("autoUpdatesChannel") == "stable" else "latest")
except Exception: print("latest")' "$HOME/.claude/settings.json")
  ver=$(curl -fsSL --max-time 30 "$base/$channel" | tr -d '[:space:]') || exit 1
  [[ $ver =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9.]+)?$ ]] || exit 1
  [ -s "$vdir/$ver" ] && exit 1
  cur=$(claude --version 2>/dev/null | head -n 1 | cut -d' ' -f1)
  if [ -n "$cur" ] && [ "$cur" != "$ver" ] && [ "$(printf '%s\n%s\n' "$ver" "$cur" | sort -V | tail -n 1)" = "$cur" ]; then
    exit 1
  fi
  mkdir -p "$vdir" "$HOME/.local/bin" || exit 1
  w=$(mktemp -d "$(dirname "$vdir")/dl.XXXXXX") || exit 1
  fetched=
  trap 'rm -rf "$w"; [ -n "$fetched" ] && rm -f "$fetched"' EXIT
  mkdir -m 700 "$w/g" && gpg --homedir "$w/g" --batch --quiet --dearmor -o "$w/k.gpg" <"$key" || exit 1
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
  if ! signed manifest.json; then
    echo "VELTO $label：manifest 验签失败"
    exit 1
  fi
  read -r sum size < <(entry manifest.json)
  file=claude dsum=$sum dsize=$size
  if command -v zstd >/dev/null 2>&1 && signed manifest.zst.json; then
    read -r dsum dsize < <(entry manifest.zst.json)
    file=claude.zst
  fi
  for h in "$sum" "$dsum"; do [[ $h =~ ^[0-9a-f]{64}$ ]] || exit 1; done
  for n in "$size" "$dsize"; do [[ $n =~ ^[0-9]+$ ]] || exit 1; done
  url="$base/$ver/$plat/$file"
  if [ "$how" = host ]; then
    echo "VELTO 用这台电脑的网络下载 Claude Code $ver（$((dsize / 1048576)) MB）…"
    if ! timeout 1800 ssh -F "$d/config" host "velto-fetch $url $dsum $dsize" </dev/null; then
      echo "VELTO 经宿主下载没成功，改用虚拟机的网络"
      exit 1
    fi
    fetched="$HOME/Shared/.velto-dl/$dsum"
    cp "$fetched" "$w/$file" || exit 1
  else
    echo "VELTO 用虚拟机的网络下载 Claude Code $ver（$((dsize / 1048576)) MB）…"
    curl -fsSL --retry 2 --max-time 1800 -o "$w/$file" "$url" || exit 1
  fi
  mismatch() {
    echo "VELTO $label：校验不符，不用这个文件"
    exit 1
  }
  [ "$(stat -c %s "$w/$file")" = "$dsize" ] && [ "$(sha256sum <"$w/$file" | cut -d' ' -f1)" = "$dsum" ] || mismatch
  if [ "$file" = claude.zst ]; then
    zstd -q -d -c "$w/claude.zst" | head -c "$size" >"$w/claude" || exit 1
    [ "$(stat -c %s "$w/claude")" = "$size" ] && [ "$(sha256sum <"$w/claude" | cut -d' ' -f1)" = "$sum" ] || mismatch
  fi
  chmod 755 "$w/claude" && timeout 30 "$w/claude" --version >/dev/null 2>&1 || exit 1
  mv -f "$w/claude" "$vdir/$ver" && ln -sfn "$vdir/$ver" "$HOME/.local/bin/claude" || exit 1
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
