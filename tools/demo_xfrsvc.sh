#!/usr/bin/env bash
# Shows the transfer service carrying packages over its share transport: a communication folder
# under the machine root is mapped as the share "\\srv\comm", the service's settings point at it
# through the policy manager, the service is installed and started through the service manager,
# one package goes up and one comes down, each submitted by a module (xfrsubmit), and the service
# is stopped and removed again.
#
# Two steps, both under the machine root $MORVASK_ROOT:
#   tools/demo_xfrsvc.sh --definitions
#       before the policy store starts: puts the definitions of the service's settings,
#       "xfrsvc.qpf" (the service's own, transfer/xfrsvc/xfrsvc.qpf, where the tree has it), and
#       of the install directory beside the other definition files in the policy folder
#       (C:\policy); the store only keeps values of defined settings.
#   tools/demo_xfrsvc.sh [build folder, default build/default]
#       with policydrv, msgbroker and mgmtagent running (as tools/run.sh starts them): the
#       demonstration. Run it as the user that runs the stack; installing a service and speaking
#       as one of the suite's modules need a privileged user.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${MORVASK_ROOT:?the machine root of the running stack}"
case "$MORVASK_ROOT" in
  /*) ;;
  *) echo "the machine root must be an absolute path: $MORVASK_ROOT" >&2; exit 1 ;;
esac

p=1.3.6.1.4.1.7392.11
share='\\srv\comm'
install_dir='C:\Morvask'

if [ "${1:-}" = "--definitions" ]; then
  dir="$MORVASK_ROOT/c/policy"
  mkdir -p "$dir"
  # One definition a line, "{<identifier> : <type> = <value>}"; strings as <length>:<text>.
  define() { printf '{%s.%s : %s = %s}\r\n' "$p" "$1" "$2" "$3"; }
  # The install directory, which the service reads but does not define.
  define 2.5 String '0:' >"$dir/xfrsvc-install.qpf"
  if [ -f transfer/xfrsvc/xfrsvc.qpf ]; then
    install -m 0644 transfer/xfrsvc/xfrsvc.qpf "$dir/xfrsvc.qpf"
  else
    # Without the service's own definition file: the settings it reads at start. The statistics
    # are counters the service writes.
    {
      define 1.14.1 Integer 2
      define 1.14.2 Integer 1
      define 1.14.3 Integer 0
      define 1.14.10 Integer 0
      define 1.14.11 Integer 360000
      define 1.14.4.1.1 String '0:'
      for i in 2 3 4 5; do define "1.14.4.1.$i" Integer 100; done
      define 1.14.4.1.6 String '0:'
      define 1.14.4.1.7 String '0: (hidden)'
      define 1.14.4.1.8 Integer 0
      for i in 3.1 3.2 4.1 4.2; do define "2.14.$i" Counter 0; done
      define 4.14.7 String '0:'
      define 4.14.9 String '0:'
      define 4.14.13 String '0:'
    } >"$dir/xfrsvc.qpf"
  fi
  echo "transfer service settings defined in $dir"
  exit 0
fi

out="${1:-build/default}"
xfrsvc="$out/transfer/xfrsvc/xfrsvc"
xfrsubmit="$out/suite/programs/xfrsubmit/xfrsubmit"
mgmtpolicy="$out/suite/programs/mgmtagent/mgmtpolicy"
mvsc="$out/platform/service/mvsc"
mvreg="$out/platform/registry/mvreg"
service="Morvask Xfr Service"
run="$MORVASK_ROOT/run"

# The communication folder under the machine root, mapped as the share, with the layout the
# transfer library reads from "commdir.cfg": type 7 packages lie in "out\<host identity>".
comm="$MORVASK_ROOT/comm"
mkdir -p "$comm/out/ws1" "$MORVASK_ROOT/c/Morvask/pkg/out/ws1" "$MORVASK_ROOT/c/Morvask/spool"
commdir_cfg=$(printf '%s\r\n' \
  '[Access]' 'Label=label.txt' 'LockFile=lock.flg' 'LockTimeout=20' \
  '[Packages]' 'Params=TypeID,Method,SubDir,ProvideName,Name' 'Type1=7,1,1,0' \
  '[Dirs]' 'Dir1=out' \
  '[Version]' 'Version=3')
printf '%s\r\n' "$commdir_cfg" >"$comm/commdir.cfg"
printf '%s\r\n' "$commdir_cfg" >"$MORVASK_ROOT/c/Morvask/pkg/commdir.cfg"
"$mvreg" add 'HKLM\SOFTWARE\Quillmoor\Morvask\Platform\Shares' /v "$share" /t REG_SZ \
  /d comm /f >/dev/null
echo "communication folder $comm shared as $share"

# The service's settings: communicating over the share, packages in C:\Morvask\pkg.
set_setting() {
  "$mgmtpolicy" "$1" "$2" "$3" || { echo "cannot set $2; see $run/services/mvma.log" >&2; exit 1; }
}
set_setting set "$p.2.5" "$install_dir"
set_setting setint "$p.1.14.1" 2
set_setting setint "$p.1.14.2" 1
set_setting set "$p.1.14.4.1.1" "$share"
set_setting set "$p.4.14.7" 'pkg'
set_setting set "$p.4.14.9" 'spool'
echo "settings: mode $("$mgmtpolicy" get "$p.1.14.1"), transport $("$mgmtpolicy" get "$p.1.14.2")," \
  "share root $("$mgmtpolicy" get "$p.1.14.4.1.1"), install directory" \
  "$("$mgmtpolicy" get "$p.2.5")"

# Install and start the service; whatever happens next, it is stopped and removed at the end.
"$xfrsvc" -u >/dev/null 2>&1 || true
"$xfrsvc" -i
cleanup() {
  "$mvsc" stop "$service" >/dev/null 2>&1 || true
  "$xfrsvc" -u >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$mvsc" start "$service" >/dev/null
"$mvsc" query "$service" | grep -q RUNNING || { echo "$service did not start; see $run/services/" >&2; exit 1; }
echo "$service started through the service manager"

# Two packages: one waiting in the package folder to go up, one on the share to come down.
echo "a package from this workstation" >"$MORVASK_ROOT/c/Morvask/pkg/out/ws1/report.txt"
echo "a package for this workstation" >"$comm/out/ws1/update.txt"

submit() {
  if ! "$xfrsubmit" --wait 60 --identity ws1 "$@"; then
    echo "the transfer failed; see $run/services/ and $MORVASK_ROOT/log" >&2
    exit 1
  fi
}
echo "upload of report.txt (type 7):"
submit upload 7 report.txt
echo "arrived in the communication folder: $comm/out/ws1/report.txt: $(cat "$comm/out/ws1/report.txt")"
echo "download of update.txt (type 7):"
submit download 7 update.txt
pkg_file="$MORVASK_ROOT/c/Morvask/pkg/out/ws1/update.txt"
echo "arrived in the package folder: $pkg_file: $(cat "$pkg_file")"
echo "statistics: $("$mgmtpolicy" get "$p.2.14.3.2") upload(s), $("$mgmtpolicy" get "$p.2.14.4.2")" \
  "download(s)"
echo "the service's last contact, read back through the policy manager:" \
  "$("$mgmtpolicy" get "$p.2.14.8" 2>/dev/null || echo none)"

"$mvsc" stop "$service" >/dev/null
echo "$service stopped"
"$xfrsvc" -u
trap - EXIT
