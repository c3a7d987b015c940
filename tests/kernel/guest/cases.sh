# The guest side of the real-kernel job, sourced by init. Each case_NAME prints what it saw and
# ends with one line "RESULT PASS" or "RESULT FAIL why".
#
# zolt runs as "user", a member of plugdev only, on nodes that udev gave it through the
# project's rule; the device is the gadget program on dummy_hcd, seen by the kernel's own
# usb-storage and sg drivers.

ZOLT=/opt/zolt/zolt
GADGET_DIR=/sys/kernel/config/usb_gadget/zolt
FFS=/dev/ffs-zolt
DEVICE_IMAGE=/tmp/device.img
GADGET_LOG=/tmp/gadget.log
FAILURES=0

note() { echo "$*"; }
problem() {
  echo "PROBLEM: $*"
  FAILURES=$((FAILURES + 1))
}

# A command as the user, from a folder of the user's: stdout, stderr and the status kept apart.
# as_user FOLDER COMMAND...: su's own options would be taken from the command's, so the
# command goes to su as one quoted string.
as_user() {
  local line="cd /home/user/$1 && exec" arg
  shift
  for arg in "$@"; do
    line="$line '$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'"
  done
  # A command that hangs on the device is a failure of its own, not the end of the case.
  timeout 150 su user -c "$line"
}

# run OUT_PREFIX FOLDER COMMAND...: runs as the user in $HOME/FOLDER, leaves OUT_PREFIX.out,
# .err and .status.
run() {
  local out=$1
  shift
  as_user "$@" >"$out.out" 2>"$out.err"
  echo "$?" >"$out.status"
}

# --- the gadget -------------------------------------------------------------------------------

setup_gadget() {
  [ -d $GADGET_DIR ] && return 0
  mkdir $GADGET_DIR || return 1
  echo 0x1209 >$GADGET_DIR/idVendor   # pid.codes' test identifiers
  echo 0x0001 >$GADGET_DIR/idProduct
  echo 0x0200 >$GADGET_DIR/bcdUSB
  mkdir $GADGET_DIR/strings/0x409
  echo "zoltapi tests" >$GADGET_DIR/strings/0x409/manufacturer
  echo "Pelnavio Display (emulated)" >$GADGET_DIR/strings/0x409/product
  echo "0001" >$GADGET_DIR/strings/0x409/serialnumber
  mkdir $GADGET_DIR/configs/c.1
  mkdir $GADGET_DIR/configs/c.1/strings/0x409
  echo "display" >$GADGET_DIR/configs/c.1/strings/0x409/configuration
  echo 100 >$GADGET_DIR/configs/c.1/MaxPower
  mkdir $GADGET_DIR/functions/ffs.zolt
  ln -s $GADGET_DIR/functions/ffs.zolt $GADGET_DIR/configs/c.1/
  mkdir -p $FFS
  mount -t functionfs zolt $FFS
}

# The sg node of the display, once the kernel has found it; empty when it has not.
device_sg() {
  local node
  for node in /sys/class/scsi_generic/*; do
    [ -e "$node/device/vendor" ] || continue
    case "$(cat "$node/device/vendor")" in OVRA*) basename "$node"; return 0 ;; esac
  done
}

# The usbfs node of the USB device above an sg node, as /dev/bus/usb/BBB/DDD.
usb_node_of() {
  local dir
  dir=$(readlink -f "/sys/class/scsi_generic/$1/device")
  while [ "$dir" != / ] && [ ! -e "$dir/busnum" ]; do dir=$(dirname "$dir"); done
  [ -e "$dir/busnum" ] || return 1
  printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$dir/busnum")" "$(cat "$dir/devnum")"
}

usb_sysfs_of() {
  local dir
  dir=$(readlink -f "/sys/class/scsi_generic/$1/device")
  while [ "$dir" != / ] && [ ! -e "$dir/busnum" ]; do dir=$(dirname "$dir"); done
  echo "$dir"
}

# Waits until the display's sg node is there and udev has finished with it.
wait_for_device() {
  local tries=0
  while [ -z "$(device_sg)" ]; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && return 1
    sleep 0.1
  done
  udevadm settle --timeout=30
}

# start_gadget [OPTION...]: the gadget on a fresh copy of the user's image.
GADGET_PID=
start_gadget() {
  setup_gadget || return 1
  : >$GADGET_LOG
  /opt/zolt/zolt-gadget --ffs $FFS --image $DEVICE_IMAGE --gadget $GADGET_DIR \
    --udc "$(ls /sys/class/udc | head -n 1)" --log $GADGET_LOG "$@" </dev/null >/tmp/gadget.out 2>&1 &
  GADGET_PID=$!
  wait_for_device
}

stop_gadget() {
  [ -n "$GADGET_PID" ] || return 0
  echo "" >$GADGET_DIR/UDC 2>/dev/null
  kill "$GADGET_PID" 2>/dev/null
  wait "$GADGET_PID" 2>/dev/null
  GADGET_PID=
  # The function's endpoint files go with the process; FunctionFS wants descriptors again.
  umount $FFS && mount -t functionfs zolt $FFS
  local tries=0
  while [ -n "$(device_sg)" ] && [ $tries -lt 50 ]; do tries=$((tries + 1)); sleep 0.1; done
  udevadm settle --timeout=30
}

# What the device's firmware saw that it must not: a unit programmed without an erase, or a
# wrapper that broke the bulk-only protocol.
check_gadget_log() {
  if grep -E '^(VIOLATION|PROTOCOL|FATAL)' $GADGET_LOG; then
    problem "the device logged protocol faults (above)"
  fi
}

new_image() {
  rm -rf /home/user/s
  mkdir -p /home/user/s/on_image /home/user/s/on_device
  chown -R user:user /home/user/s
  as_user s $ZOLT create /home/user/s/image.img --preset small >/dev/null || return 1
  cp /home/user/s/image.img $DEVICE_IMAGE
  local f
  for f in on_image on_device; do
    # Three files of sizes that end inside, at and past a cluster.
    head -c 700 /zolt/cases.sh >/home/user/s/$f/a.bin
    dd if=/dev/urandom of=/home/user/s/a5000.bin bs=5000 count=1 2>/dev/null
    printf 'x' >/home/user/s/$f/c.bin
  done
  cp /home/user/s/a5000.bin /home/user/s/on_image/b.bin
  cp /home/user/s/a5000.bin /home/user/s/on_device/b.bin
  chown -R user:user /home/user/s
}

# --- comparing a session on the device with the same session on an image ---------------------

# What differs between the image and the device by design: the device's name in messages, the
# addresses of the library's memory blocks, the layout lines `info` can read only from an
# image, and the real device's guard around each commit (its units kept before, read back
# after: each such line goes with the blank line before it).
normalized() {
  sed -E -e 's/0x[0-9A-F]{8}/0x########/g' -e 's/^(flash|clusters|file table) .*/\1 .../' \
    -e 's#image /home/user/s/image\.img#the USB display device#g' \
    -e '/^Units verified = [0-9]+, differing = 0$/d' "$1" |
    awk '
      held { held = 0; if ($0 ~ /^>>>.ZOLT1_(GetUnitStates|ReadUnit|VerifyUpdate).>>>$/) next; print "" }
      $0 == "" { held = 1; next }
      { print }
      END { if (held) print "" }'
}

# The pass-through trace as the bulk transport writes it: the device is found by opening the
# bridge, and the pass-through's own success lines are not written.
as_bulk_trace() {
  sed -E -e 's/^device_name is \\\\\.\\PhysicalDrive[0-9]+ -> Got!$/USB_Open OK./' \
    -e "/^(ZOLT1_Inquiry success\\.|>>>'ZOLT1_EraseUnit\\[[0-9]+\\]'>>>|'ZOLT1_EraseUnit\\[[0-9]+\\]' Success!|'ZOLT1_SetRTC' Success\\.)$/d"
}

# compare_session ROUTE STEPS: each step (a line of STEPS: a command line, shell-quoted) on the
# image and on the device, outputs, traces and exit statuses compared.
compare_session() {
  local route=$1 step=0 line
  echo "$2" >/tmp/steps
  while read -r line; do
    step=$((step + 1))
    note "step $step: $line"
    eval "set -- $line"
    run /tmp/img$step s/on_image $ZOLT --image /home/user/s/image.img --trace "$@" </dev/null
    run /tmp/dev$step s/on_device $ZOLT --transport "$route" --trace "$@" </dev/null
    # When zolt is done, the bridge gives the interface back to usb-storage, whose disk (the
    # only way to recognise the display) the kernel brings back a second or so later.
    [ "$route" = usb ] && wait_for_device
    if [ "$(cat /tmp/img$step.status)" != 0 ]; then
      problem "step $step ($line) failed on the image: $(cat /tmp/img$step.err)"
      continue
    fi
    if [ "$(cat /tmp/dev$step.status)" != "$(cat /tmp/img$step.status)" ]; then
      problem "step $step ($line): exit $(cat /tmp/dev$step.status) on the device, $(cat /tmp/img$step.status) on the image"
      tail -n 20 /tmp/dev$step.err
    fi
    normalized /tmp/img$step.out >/tmp/img$step.nout
    normalized /tmp/dev$step.out >/tmp/dev$step.nout
    if ! cmp -s /tmp/img$step.nout /tmp/dev$step.nout; then
      problem "step $step ($line): the output differs"
      diff /tmp/img$step.nout /tmp/dev$step.nout | head -n 30
    fi
    if [ "$route" = usb ]; then
      normalized /tmp/img$step.err | as_bulk_trace >/tmp/img$step.nerr
    else
      normalized /tmp/img$step.err >/tmp/img$step.nerr
    fi
    normalized /tmp/dev$step.err >/tmp/dev$step.nerr
    if ! cmp -s /tmp/img$step.nerr /tmp/dev$step.nerr; then
      problem "step $step ($line): the trace differs"
      diff /tmp/img$step.nerr /tmp/dev$step.nerr | head -n 30
    fi
  done </tmp/steps
  note "$step steps on the $route route"
}

same_flash() {
  if cmp /home/user/s/image.img $DEVICE_IMAGE; then
    note "the device's flash and clock equal the image's, byte for byte"
  else
    problem "the device's flash differs from the image's $1"
  fi
}

SESSION="info
add a.bin b.bin c.bin
ls
ls --json
get 1 -o got.bin
rm 0
swap 0 1
ls
clock --set '2026-12-23 18:00:00' --weekday 3
rm 1
info
clear --yes
ls --json"

session_on() {
  local route=$1
  shift
  new_image || { problem "cannot create the image"; return; }
  start_gadget "$@" || { problem "the kernel did not present the device: $(tail -n 5 $GADGET_LOG)"; return; }
  local sg
  sg=$(device_sg)
  note "endpoints: $(ls -d "$(usb_sysfs_of $sg)"/*:1.*/ep_* | sed 's#.*/##' | tr '\n' ' ')"
  note "device at /dev/$sg ($(stat -c '%a %G' /dev/$sg)), USB $(usb_node_of $sg) ($(stat -c '%a %G' "$(usb_node_of $sg)"))"
  compare_session "$route" "$SESSION"
  cmp -s /home/user/s/on_image/got.bin /home/user/s/on_device/got.bin || problem "get gave other bytes on the device"
  same_flash "after the session"
  check_gadget_log
  stop_gadget
}

finish() {
  if [ "$FAILURES" = 0 ]; then
    echo "RESULT PASS${1:+ $1}"
  else
    echo "RESULT FAIL $FAILURES problem(s): see the report"
  fi
}

# The mass-storage interface alone (on dummy_hcd its endpoints are then 0x81 and 0x02, which
# the SCSI route never sees).
case_session_scsi() {
  session_on scsi
  finish "the session on the scsi route equals the image's"
}

# The USB route needs the device's own endpoints, which dummy_hcd gives the mass-storage
# interface only after a vendor interface (see the gadget): both routes on that layout.
case_session_usb() {
  session_on usb --vendor-first
  session_on scsi --vendor-first
  finish "the session on the usb and the scsi route (a vendor interface first) equals the image's"
}

# --- faults -------------------------------------------------------------------------------------

# A device command that fails must not pass unnoticed: refused in its status wrapper (sense
# 5/24/00), or a write of which the device took only part. Once, zolt sees it when it reads the
# commit back and writes the units again: success, with the flash holding what the same command
# leaves on an image. Every time, it must fail the command.
fault_case() {
  local route=$1 what="$2 on the $1 route" expect=$3
  shift 3
  new_image || { problem "cannot create the image"; return; }
  # A file there already, so that every unit the commit erases holds something.
  as_user s/on_image $ZOLT --image /home/user/s/image.img add c.bin >/dev/null 2>&1 </dev/null
  cp /home/user/s/image.img $DEVICE_IMAGE
  start_gadget --vendor-first "$@" || { problem "the kernel did not present the device"; return; }
  run /tmp/img s/on_image $ZOLT --image /home/user/s/image.img add a.bin b.bin c.bin </dev/null
  run /tmp/fault s/on_device $ZOLT --transport "$route" add a.bin b.bin c.bin </dev/null
  [ "$route" = usb ] && wait_for_device
  local status
  status=$(cat /tmp/fault.status)
  if ! grep -q 'refused on purpose\|cut short' $GADGET_LOG; then
    problem "$what: the device never met the command it was to fail"
  elif [ "$status" != 0 ]; then
    note "$what: zolt failed the command (exit $status): $(tail -n 1 /tmp/fault.err)"
    [ "$expect" = fails ] || problem "$what: a fault of one command failed the command"
  elif [ "$expect" = fails ]; then
    problem "$what: zolt reported success (exit 0): $(cat /tmp/fault.out)"
  elif cmp -s /home/user/s/image.img $DEVICE_IMAGE; then
    note "$what: zolt wrote the commit again and the flash holds it: $(cat /tmp/fault.out)"
  else
    problem "$what: zolt reported success (exit 0) over a flash that does not hold the commit"
  fi
  # A unit programmed after its erase was refused is the same fault seen by the flash; a
  # protocol fault is another matter.
  grep '^VIOLATION' $GADGET_LOG | sed "s/^/$what: /"
  if grep -E '^(PROTOCOL|FATAL)' $GADGET_LOG; then problem "$what: the device logged protocol faults (above)"; fi
  stop_gadget
}

case_faults() {
  local route
  for route in scsi usb; do
    fault_case $route "a refused write" heals --refuse write:1
    fault_case $route "a short write" heals --short write:1:512
    fault_case $route "a refused erase" heals --refuse erase:1
    fault_case $route "a write refused every time" fails --refuse write:1+
  done
  finish "no refused or short command passed unnoticed"
}

# --- unplugged mid-commit ------------------------------------------------------------------

# The gadget leaves the bus at a command of the commit and comes back two seconds later, as a
# new USB device with a new sg node; zolt waits for it and writes the commit again.
unplug_case() {
  local point=$1
  new_image || { problem "cannot create the image"; return; }
  start_gadget --unplug "$point:2" || { problem "the kernel did not present the device"; return; }
  run /tmp/img s/on_image $ZOLT --image /home/user/s/image.img add a.bin b.bin c.bin </dev/null
  run /tmp/dev s/on_device $ZOLT --transport scsi add a.bin b.bin c.bin </dev/null
  if ! grep -q 'unplugged here' $GADGET_LOG; then
    problem "unplug at $point: the commit never reached that command"
  elif [ "$(cat /tmp/dev.status)" != 0 ]; then
    problem "unplug at $point: zolt failed (exit $(cat /tmp/dev.status)): $(tail -n 3 /tmp/dev.err)"
  elif ! grep -q 'the device is back; the commit is complete' /tmp/dev.err; then
    problem "unplug at $point: zolt did not say it wrote the commit again"
  else
    note "unplug at $point: $(grep -c PLUGGED $GADGET_LOG) plug events, zolt: $(cat /tmp/dev.out)"
  fi
  wait_for_device
  same_flash "after the unplug at $point"
  check_gadget_log
  stop_gadget
}

# Unplugged for good at the commit's first program: zolt waits its time (WAIT seconds, empty
# for the tool's own 120 s), fails, says the device did not come back and where the commit is
# kept. Then the device is plugged back in (a new gadget on the same flash, as after a reboot)
# and `zolt resume`, in a later run as the same user, finishes the commit: the flash equals the
# image that had the same add.
gone_case() {
  local route=$1 wait=$2 what="gone on the $1 route"
  new_image || { problem "cannot create the image"; return; }
  rm -rf /home/user/.local/state/zolt
  start_gadget --vendor-first --unplug write:1 || { problem "the kernel did not present the device"; return; }
  run /tmp/img s/on_image $ZOLT --image /home/user/s/image.img add a.bin b.bin c.bin </dev/null
  run /tmp/dev s/on_device env ${wait:+ZOLT_DEVICE_WAIT=$wait} $ZOLT --transport "$route" add a.bin b.bin c.bin </dev/null
  grep -q 'unplugged here' $GADGET_LOG || problem "$what: the commit never reached its first write"
  note "$what: zolt exit $(cat /tmp/dev.status): $(tail -n 1 /tmp/dev.err)"
  [ "$(cat /tmp/dev.status)" != 0 ] || problem "$what: zolt reported success with the device gone"
  grep -q "did not come back within ${wait:-120} s" /tmp/dev.err || problem "$what: zolt did not say the device did not come back"
  grep -q 'the commit is kept in /home/user/.local/state/zolt/commit-.*zolt resume finishes it' /tmp/dev.err ||
    problem "$what: zolt did not say where the commit is kept"
  [ -z "$(device_sg)" ] || problem "$what: the device is still there"
  local kept
  kept=$(ls /home/user/.local/state/zolt/commit-* 2>/dev/null)
  [ -n "$kept" ] || problem "$what: no commit kept in the user's state directory"
  stop_gadget
  start_gadget --vendor-first || { problem "$what: the device did not come back"; return; }
  run /tmp/resume s/on_device $ZOLT --transport "$route" resume </dev/null
  [ "$route" = usb ] && wait_for_device
  note "$what, plugged back: zolt resume exit $(cat /tmp/resume.status): $(cat /tmp/resume.out)"
  [ "$(cat /tmp/resume.status)" = 0 ] || problem "$what: zolt resume failed: $(tail -n 3 /tmp/resume.err)"
  grep -q 'finished the commit kept in' /tmp/resume.out || problem "$what: zolt resume did not finish the commit"
  [ -z "$(ls /home/user/.local/state/zolt/commit-* 2>/dev/null)" ] || problem "$what: the kept commit is still there"
  same_flash "after zolt resume ($what)"
  cmp -s /home/user/s/image.img $DEVICE_IMAGE && RESUMED=$((RESUMED + 1))
  check_gadget_log
  stop_gadget
}

# The SCSI route waits the tool's own 120 s; the USB route is told to wait 5 s, which is what
# sets the length of this case apart from the boot.
RESUMED=0
case_unplug_never() {
  gone_case scsi ""
  gone_case usb 5
  echo "SWEEP the device gone for good at the commit's first program (the real kernel, UDC unbound) on the scsi and the usb route: 2 runs, each failed and kept the commit; zolt resume in a later run with the device back restored exactly the new files $RESUMED times, lost $((2 - RESUMED))"
  finish "with the device gone, zolt failed and kept the commit; zolt resume with it back finished it on both routes"
}

case_unplug() {
  # The table unit's erase (the commit's first command), a data unit's program, the table
  # unit's program (the last).
  unplug_case erase:1
  unplug_case write:1
  unplug_case write:2
  finish "the commit survived an unplug at each command"
}

# --- one zolt at a time on the device -------------------------------------------------------

# A run holding the device (each read answered 4 s late, within the library's 5 s) keeps other
# runs out: they wait their few seconds on the node's lock and name it; it finishes unharmed.
case_two_runs() {
  new_image || { problem "cannot create the image"; finish; return; }
  start_gadget --slow read:1+:4 || { problem "the kernel did not present the device"; finish; return; }
  run /tmp/img s/on_image $ZOLT --image /home/user/s/image.img add a.bin b.bin c.bin </dev/null
  run /tmp/first s/on_device $ZOLT add a.bin b.bin c.bin </dev/null &
  local first=$! tries=0
  while ! grep -q 'answered 4 s late' $GADGET_LOG && [ $tries -lt 100 ]; do tries=$((tries + 1)); sleep 0.1; done
  grep -q 'answered 4 s late' $GADGET_LOG || problem "the first run never reached the device"
  # A reader and a writer at once, while the first is still at its mount.
  run /tmp/second_ls s/on_device $ZOLT ls </dev/null &
  local reader=$!
  run /tmp/second_rm s/on_device $ZOLT rm 0 </dev/null
  wait $reader
  local word
  for word in ls rm; do
    note "a second run ($word) meanwhile: exit $(cat /tmp/second_$word.status): $(tail -n 1 /tmp/second_$word.err)"
    [ "$(cat /tmp/second_$word.status)" != 0 ] || problem "a second run ($word) went ahead while the first held the device"
    grep -q 'is in use by process [0-9]* (zolt)' /tmp/second_$word.err || problem "the second run ($word) did not name the first"
  done
  wait $first
  note "the first run: $(cat /tmp/first.out), $(grep -c 'answered 4 s late' $GADGET_LOG) reads answered late"
  [ "$(cat /tmp/first.status)" = 0 ] || problem "the first run failed: $(tail -n 2 /tmp/first.err)"
  same_flash "after the first run"
  check_gadget_log
  stop_gadget
  two_at_once_rounds 8
  finish "a second zolt waited for the device, named the run holding it and left it alone; every success of two at once is on the device"
}

# ROUNDS rounds of two `zolt add` started at once on one device, each with a file of its own:
# afterwards the device holds exactly the files of the runs that succeeded, byte for byte; a
# run that failed waited for the other and named it. Each read is answered a second late, so
# that a run holds the device for a few seconds, longer than the two take to start, and less
# than the 5 s the other waits for it.
two_at_once_rounds() {
  local rounds=$1 round=0 side added=0 refused=0 other=0 met=0
  new_image || { problem "cannot create the image"; return; }
  start_gadget --slow read:1+:1 || { problem "the kernel did not present the device"; return; }
  mkdir -p /home/user/s/on_device/won
  while [ $round -lt "$rounds" ]; do
    round=$((round + 1))
    for side in x y; do
      dd if=/dev/urandom of=/home/user/s/on_device/$round$side.bin bs=$((700 + 50 * round)) count=1 2>/dev/null
    done
    chown -R user:user /home/user/s
    # Each run's end, in the guest's uptime: the one that waited for the other ends about a whole
    # run later, or fails naming it (on a machine slow enough that the first holds the device past
    # the 5 s), which is what shows that they met.
    (run /tmp/round_x s/on_device $ZOLT add ${round}x.bin </dev/null; cut -d' ' -f1 /proc/uptime >/tmp/round_x.end) &
    local first=$! began
    began=$(cut -d' ' -f1 /proc/uptime)
    run /tmp/round_y s/on_device $ZOLT add ${round}y.bin </dev/null
    cut -d' ' -f1 /proc/uptime >/tmp/round_y.end
    wait $first
    local ends
    ends=$(echo "$(cat /tmp/round_x.end) $(cat /tmp/round_y.end) $began" | awk '{printf "%.1f %.1f", $1 - $3, $2 - $3}')
    note "round $round: started at once, ended after ${ends% *} s and ${ends#* } s"
    local waited=0
    echo "$ends" | awk '{d = $1 - $2; if (d < 0) d = -d; exit !(d >= 1.5)}' && waited=1
    for side in x y; do
      if [ "$(cat /tmp/round_$side.status)" = 0 ]; then
        added=$((added + 1))
        cp /home/user/s/on_device/$round$side.bin /home/user/s/on_device/won/
      elif grep -q 'is in use by process [0-9]* (zolt)' /tmp/round_$side.err; then
        refused=$((refused + 1))
        waited=1
      else
        other=$((other + 1))
        problem "round $round: a run failed without naming the other: $(tail -n 2 /tmp/round_$side.err)"
      fi
    done
    met=$((met + waited))
  done
  run /tmp/all s/on_device $ZOLT get --all got </dev/null
  [ "$(cat /tmp/all.status)" = 0 ] || problem "get --all after the rounds: $(tail -n 2 /tmp/all.err)"
  local file kept=0 on_device
  on_device=$(ls /home/user/s/on_device/got | wc -l)
  for file in /home/user/s/on_device/won/*.bin; do
    [ -e "$file" ] || continue
    local match=""
    for got in /home/user/s/on_device/got/*; do cmp -s "$file" "$got" && match=1 && break; done
    if [ -n "$match" ]; then kept=$((kept + 1)); else problem "$(basename "$file") was added but is not on the device"; fi
  done
  [ "$on_device" = "$added" ] || problem "the device holds $on_device files where $added runs added one"
  [ $met -gt 0 ] || problem "in no round did one run wait for the other: the runs never met"
  echo "SWEEP two zolt add at once on one device (the real kernel's sg node, each read a second late), $rounds rounds: rounds where one run waited for the other (ended 1.5 s or more after it, or failed naming it) $met; $((2 * rounds)) runs: succeeded $added, each of them on the device afterwards byte for byte $kept; failed naming the other run $refused; failed otherwise $other; lost $((added - kept))"
  check_gadget_log
  stop_gadget
}

# --- beside another disk, and the rules ----------------------------------------------------

# The commands each SCSI host received while COMMAND ran, from the kernel's own trace.
traced_commands() {
  local tracing=/sys/kernel/tracing
  echo 1 >$tracing/events/scsi/scsi_dispatch_cmd_start/enable
  : >$tracing/trace
  "$@"
  echo 0 >$tracing/events/scsi/scsi_dispatch_cmd_start/enable
  sed -n 's/.*host_no=\([0-9]*\) .*raw=\([0-9a-f]*\).*/\1 \2/p' $tracing/trace
}

host_of() { basename "$(readlink -f "/sys/class/scsi_generic/$1/device")" | cut -d: -f1; }

case_second_disk() {
  new_image || { problem "cannot create the image"; return; }
  local stick node
  for node in /sys/class/scsi_generic/*; do
    case "$(cat "$node/device/vendor")" in QEMU*) stick=$(basename "$node") ;; esac
  done
  [ -n "$stick" ] || { problem "no QEMU disk"; finish; return; }
  start_gadget || { problem "the kernel did not present the device"; finish; return; }
  local sg
  sg=$(device_sg)
  note "the QEMU disk at /dev/$stick, the display at /dev/$sg"

  traced_commands run /tmp/devices s $ZOLT devices >/tmp/devices.trace
  cat /tmp/devices.out
  [ "$(cat /tmp/devices.status)" = 0 ] || problem "zolt devices exit $(cat /tmp/devices.status)"
  grep -q "^/dev/$sg .*<- the display device" /tmp/devices.out || problem "zolt devices does not show /dev/$sg as the display"
  grep "^/dev/$stick " /tmp/devices.out | grep -q "display" && problem "zolt devices takes the QEMU disk for the display"

  # As the user, who may not open the other disk; then as root, who may: discovery asks it for
  # its standard INQUIRY and nothing else.
  traced_commands run /tmp/ls s $ZOLT ls >/tmp/user.trace
  [ "$(cat /tmp/ls.status)" = 0 ] || problem "zolt ls as the user: exit $(cat /tmp/ls.status): $(cat /tmp/ls.err)"
  traced_commands sh -c "cd /tmp && $ZOLT ls >/tmp/root.out 2>/tmp/root.err" >/tmp/root.trace
  grep -q 'no files' /tmp/root.out || problem "zolt ls as root: $(cat /tmp/root.err)"
  local host_stick host_device
  host_stick=$(host_of "$stick")
  host_device=$(host_of "$sg")
  cat /tmp/devices.trace /tmp/user.trace /tmp/root.trace >/tmp/all.trace
  note "to the QEMU disk: $(awk -v h="$host_stick" '$1 == h {print $2}' /tmp/all.trace | sort | uniq -c | tr '\n' ' ')"
  note "to the display: $(awk -v h="$host_device" '$1 == h {print substr($2, 1, 2)}' /tmp/all.trace | sort | uniq -c | tr '\n' ' ')"
  awk -v h="$host_stick" '$1 == h && substr($2, 1, 2) != "12"' /tmp/all.trace | grep -q . &&
    problem "the QEMU disk received more than the standard INQUIRY"
  awk -v h="$host_stick" '$1 == h' /tmp/root.trace | grep -q . ||
    problem "root's discovery never asked the QEMU disk: the trace shows nothing"
  awk -v h="$host_device" '$1 == h && substr($2, 1, 2) == "cd"' /tmp/all.trace | grep -q . ||
    problem "the trace shows no vendor command to the display"

  # The rule gives the display's sg and USB nodes to plugdev, and nothing of the other disk.
  local usb stick_usb
  usb=$(usb_node_of "$sg")
  stick_usb=$(usb_node_of "$stick")
  for node in /dev/$sg $usb; do
    [ "$(stat -c '%a %G' "$node")" = "660 plugdev" ] || problem "$node is $(stat -c '%a %G' "$node"), not 660 plugdev"
  done
  for node in /dev/$stick $stick_usb; do
    [ "$(stat -c '%G' "$node")" = plugdev ] && problem "$node of the QEMU disk went to plugdev"
  done
  local sysfs
  for sysfs in /sys/class/scsi_generic/$sg "$(usb_sysfs_of "$sg")"; do
    udevadm test "$sysfs" >/tmp/udev.test 2>&1
    if grep '60-zoltapi.rules' /tmp/udev.test | grep -q 'GROUP' && grep '60-zoltapi.rules' /tmp/udev.test | grep -q 'MODE'; then
      note "udevadm test $sysfs: $(grep '60-zoltapi.rules' /tmp/udev.test | sed 's#.*rules.d/##' | tr '\n' ';')"
    else
      problem "udevadm test $sysfs: the project's rule sets no group and mode"
      grep -i 'zoltapi\|GROUP\|MODE' /tmp/udev.test | head -n 20
    fi
  done
  for sysfs in /sys/class/scsi_generic/$stick "$(usb_sysfs_of "$stick")"; do
    udevadm test "$sysfs" >/tmp/udev.test 2>&1
    grep '60-zoltapi.rules' /tmp/udev.test | grep -q 'GROUP' && problem "udevadm test $sysfs: the rule takes the QEMU disk"
  done
  check_gadget_log
  stop_gadget
  finish "the other disk received only the standard INQUIRY; the rule opens the display's two nodes and nothing else"
}

# --- devices and ls agree; the no-device message names the route ----------------------------

case_devices() {
  new_image || { problem "cannot create the image"; finish; return; }
  # Nothing plugged in: each route says which one it tried.
  run /tmp/none s $ZOLT ls </dev/null
  grep -q 'no device found over SCSI generic' /tmp/none.err || problem "ls without a device: $(cat /tmp/none.err)"
  run /tmp/none_usb s $ZOLT --transport usb ls </dev/null
  grep -q 'no device found over USB (--transport usb' /tmp/none_usb.err || problem "--transport usb ls without a device: $(cat /tmp/none_usb.err)"
  note "without a device: $(cat /tmp/none.err) / $(cat /tmp/none_usb.err)"

  # A device whose node opens but whose vendor commands end in a phase error.
  start_gadget --vendor-first --phase-error inquiry:1+ || { problem "the kernel did not present the device"; finish; return; }
  local route
  for route in scsi usb; do
    run /tmp/devices s $ZOLT --transport $route devices </dev/null
    run /tmp/ls s $ZOLT --transport $route ls </dev/null
    [ $route = usb ] && wait_for_device
    note "$route: devices exit $(cat /tmp/devices.status), ls exit $(cat /tmp/ls.status): $(tail -n 1 /tmp/ls.err)"
    sed -n '/does not answer/p' /tmp/devices.out
    [ "$(cat /tmp/ls.status)" != 0 ] || problem "$route: ls found a device that does not answer"
    [ "$(cat /tmp/devices.status)" != 0 ] || problem "$route: zolt devices shows a usable device where ls finds none"
    grep -q 'does not answer its commands' /tmp/devices.out || problem "$route: zolt devices does not say the device does not answer"
  done
  grep -q 'phase error on purpose' $GADGET_LOG || problem "the gadget never answered with a phase error"
  stop_gadget

  # The same device answering: both agree it is usable, on both routes.
  start_gadget --vendor-first || { problem "the kernel did not present the device"; finish; return; }
  for route in scsi usb; do
    run /tmp/devices s $ZOLT --transport $route devices </dev/null
    [ $route = usb ] && wait_for_device
    run /tmp/ls s $ZOLT --transport $route ls </dev/null
    [ $route = usb ] && wait_for_device
    [ "$(cat /tmp/devices.status)" = 0 ] || problem "$route: zolt devices exit $(cat /tmp/devices.status): $(cat /tmp/devices.out)"
    [ "$(cat /tmp/ls.status)" = 0 ] || problem "$route: ls exit $(cat /tmp/ls.status): $(cat /tmp/ls.err)"
  done
  grep 'USB route' /tmp/devices.out
  check_gadget_log
  stop_gadget
  finish "zolt devices and ls agree on both routes; the no-device message names the route"
}

run_case() {
  case "$1" in
    session-scsi) case_session_scsi ;;
    session-usb) case_session_usb ;;
    faults) case_faults ;;
    unplug) case_unplug ;;
    unplug-never) case_unplug_never ;;
    second-disk) case_second_disk ;;
    devices) case_devices ;;
    two-runs) case_two_runs ;;
    *) echo "RESULT FAIL no case $1" ;;
  esac
}
