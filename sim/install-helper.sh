#!/bin/sh
# Installs a helper executable in the simulated macOS host the way the product's installer does,
# and starts it through launchd. Run inside the sandbox, as root:
#
#   sim/install-helper.sh [--app] [--version TEXT] [--throttle-interval N] [--no-wait] EXECUTABLE
#
# - the bundle /Library/PrivilegedHelperTools/com.quillmere.privilegedhelper.app
#   (Contents/Info.plist, Contents/MacOS/quillmere, sealed with `codesign -s -`), staged in a
#   private folder and copied into place with ditto; root:wheel, folders 0755, files 0644/0755;
# - the job /Library/LaunchDaemons/com.quillmere.privilegedhelper.plist (root:wheel, 0644):
#   ProgramArguments [stable executable, --quillmere-privileged-helper], RunAtLoad, KeepAlive
#   (SuccessfulExit false), ThrottleInterval (default 60), UserName root, and the daemon's
#   diagnostic log as StandardErrorPath (/Library/Logs/Quillmere/privhelper.log);
# - a job already loaded is booted out first, then `launchctl bootstrap system PLIST`; the script
#   waits (up to 10 s) until the daemon listens on its socket unless --no-wait is given;
# - with --app, the same executable also becomes the desktop app
#   /Applications/Quillmere.app/Contents/MacOS/quillmere: both files then carry one code identity.
#
# Exit status: 0 installed (and listening), 1 a step failed, 2 wrong arguments.
set -eu

label=com.quillmere.privilegedhelper
bundle=/Library/PrivilegedHelperTools/$label.app
stable=$bundle/Contents/MacOS/quillmere
plist=/Library/LaunchDaemons/$label.plist
socket=/Library/PrivilegedHelperTools/com.quillmere.privhelper.sock
log=/Library/Logs/Quillmere/privhelper.log
app=/Applications/Quillmere.app

usage() {
  echo "usage: install-helper.sh [--app] [--version TEXT] [--throttle-interval N] [--no-wait] EXECUTABLE" >&2
  exit 2
}

with_app=0 version=dev throttle=60 wait=1 exe=
while [ $# -gt 0 ]; do
  case $1 in
    --app) with_app=1 ;;
    --version) [ $# -ge 2 ] || usage; version=$2; shift ;;
    --throttle-interval) [ $# -ge 2 ] || usage; throttle=$2; shift ;;
    --no-wait) wait=0 ;;
    -*) usage ;;
    *) [ -z "$exe" ] || usage; exe=$1 ;;
  esac
  shift
done
[ -n "$exe" ] || usage
case $throttle in '' | *[!0-9]*) usage ;; esac
case $version in *[\<\>\&]*) echo "install-helper: --version must not hold <, > or &" >&2; exit 2 ;; esac

fail() {
  echo "install-helper: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root"
[ -f "$exe" ] && [ -x "$exe" ] || fail "$exe is not an executable file"

stage=$(mktemp -d /var/tmp/install-helper.XXXXXX)
trap 'rm -rf "$stage"' EXIT INT TERM

# make_bundle DEST IDENTIFIER: a sealed bundle around the executable, staged then copied.
make_bundle() {
  b=$stage/$(basename "$1")
  mkdir -p "$b/Contents/MacOS"
  cat >"$b/Contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>quillmere</string>
	<key>CFBundleIdentifier</key>
	<string>$2</string>
	<key>CFBundleShortVersionString</key>
	<string>$version</string>
</dict>
</plist>
EOF
  cp "$exe" "$b/Contents/MacOS/quillmere"
  chmod 0755 "$b" "$b/Contents" "$b/Contents/MacOS" "$b/Contents/MacOS/quillmere"
  chmod 0644 "$b/Contents/Info.plist"
  /usr/bin/codesign -s - "$b" >/dev/null 2>&1 || fail "codesign -s - $b failed"
  chown -R root:wheel "$b"
  rm -rf "$1"
  mkdir -p "$(dirname "$1")"
  /usr/bin/ditto --noextattr --noqtn "$b" "$1" || fail "ditto $b $1 failed"
  /usr/bin/codesign --verify --deep --strict "$1" || fail "$1 does not verify"
}

# A loaded job is stopped before its executable is replaced.
if /bin/launchctl print "system/$label" >/dev/null 2>&1; then
  /bin/launchctl bootout "system/$label" || fail "launchctl bootout system/$label failed"
fi
rm -f "$socket"

make_bundle "$bundle" "$label"
if [ "$with_app" -eq 1 ]; then
  make_bundle "$app" com.quillmere.desktop
fi

# The job's property list, written beside its destination and renamed into place.
mkdir -p /Library/LaunchDaemons
tmp=$(mktemp /Library/LaunchDaemons/.quillmere-helper-XXXXXX)
cat >"$tmp" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>$label</string>
	<key>ProgramArguments</key>
	<array>
		<string>$stable</string>
		<string>--quillmere-privileged-helper</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
	</dict>
	<key>ThrottleInterval</key>
	<integer>$throttle</integer>
	<key>UserName</key>
	<string>root</string>
	<key>StandardErrorPath</key>
	<string>$log</string>
</dict>
</plist>
EOF
chown root:wheel "$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$plist"
/usr/bin/plutil -lint "$plist" >/dev/null || fail "$plist is not a valid property list"

/bin/launchctl bootstrap system "$plist" || fail "launchctl bootstrap system $plist failed"

if [ "$wait" -eq 1 ]; then
  i=0
  while [ ! -S "$socket" ]; do
    i=$((i + 1))
    [ $i -le 200 ] || fail "the helper did not create $socket within 10 seconds (see $log)"
    sleep 0.05
  done
fi
exit 0
