#!/usr/bin/env bash
# The README's ways of installing a delivery on a fleet, run for real over
# three sample machines: two complete their run, the third stops at a
# start-up check. Each machine's copies, staging area and fix log are
# checked, and the exit codes the fleet tool reports.
#   ansible    tools/fleet/install-delivery.yml by ansible-playbook, each
#              machine a host of its own with a local connection
#   parallel   tools/fleet/install-delivery.sh by GNU parallel, with ssh and
#              scp that reach this machine without a network
#
#   fleet_e2e.sh VEXAFIX SCENARIO MAKE_SAMPLE_MACHINE SOURCE_DIR
#
# Exit 0 on success, 1 on a failed check, 77 when the fleet tool or the
# sample machine generator is missing.
set -uo pipefail

vexafix=$1
scenario=$2
make_sample_machine=${3:-}
fleet="$4/tools/fleet"

case "$scenario" in
  ansible) tool=ansible-playbook ;;
  parallel) tool=parallel ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
if ! command -v $tool >/dev/null 2>&1; then
  echo "SKIP: $tool is not installed (tools/deps.sh installs it from Debian's packages)"
  exit 77
fi
if [ -z "$make_sample_machine" ]; then
  echo "SKIP: no sample machine generator in this build"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-fleet-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL [fleet $scenario]: $*"
  failures=$((failures + 1))
}

# Three machines whose staging areas are empty: the playbook stages the
# delivery. m1 and m2 hold the delivery's first diskette in drive A:, so
# the hand-off ends at once; m3's drive C: has no kernel.
for m in m1 m2 m3; do
  "$make_sample_machine" "$work/$m" >/dev/null || {
    fail "the sample machine $m could not be written"
    exit 1
  }
done
tar -C "$work/m1/drive_c/ZORTEMP" -cf "$work/delivery.tar" . || exit 1
staged_mtime=$(stat -c %Y "$work/m1/drive_c/ZORTEMP/VEX/MODA.DLL")
for m in m1 m2 m3; do
  rm -rf "$work/$m/drive_c/ZORTEMP"/*
  cp "$work/$m/drive_c/FIXLOG.L10" "$work/$m.log-before"
  cp "$work/$m/drive_c/vexa/bin/MODB.EXE" "$work/$m.modb-before"
done
ln -sfn ../diskettes/patchwork-1 "$work/m1/dosdevices/a:"
ln -sfn ../diskettes/patchwork-1 "$work/m2/dosdevices/a:"
rm "$work/m3/drive_c/VEXKRNL"

cat >"$work/answers.conf" <<'ANSWERS'
install = yes
bypass.C = \OLD\BACKUP
drives = D
read_only = replace
ANSWERS
if [ "$scenario" = ansible ]; then
  cat >"$work/hosts.ini" <<HOSTS
[fleet]
m1 vexa_machine=$work/m1
m2 vexa_machine=$work/m2
m3 vexa_machine=$work/m3

[fleet:vars]
ansible_connection=local
ansible_python_interpreter=$(command -v python3)
HOSTS
  # Ansible's settings from here alone, whatever ansible.cfg the machine has.
  cat >"$work/ansible.cfg" <<CFG
[defaults]
local_tmp = $work/ansible-local
remote_tmp = $work/ansible-remote
retry_files_enabled = False
nocolor = True
forks = 3
CFG
  ANSIBLE_CONFIG="$work/ansible.cfg" ansible-playbook -i "$work/hosts.ini" \
    "$fleet/install-delivery.yml" \
    -e "vexa_delivery=$work/delivery.tar" -e "vexa_answers=$work/answers.conf" \
    -e "vexa_results=$work/results" -e "vexafix=$vexafix" >"$work/tool.out" 2>&1
  code=$?

  # Ansible's own exit code for a play in which a host failed.
  [ "$code" = 2 ] || fail "ansible-playbook ended with $code, expected 2 (a host failed)"
  recap() { grep -E "^$1 +:" "$work/tool.out"; }
  for m in m1 m2; do
    recap $m | grep -q "failed=0" || fail "$m: the recap says $(recap $m)"
  done
  recap m3 | grep -q "failed=1" || fail "m3: the recap says $(recap m3)"
  # The exit code each host's run reported, as Ansible shows it.
  reported() {
    perl -0ne "print \$1 if /ok: \[$1\] => \{\n\s+\"msg\": \"vexafix exit code (\d+)\"/" "$work/tool.out"
  }
  grep -qF "vexafix ended with exit code 1: FIX0080: Unable to read Julian Date from VEXKRNL." \
    "$work/tool.out" || fail "m3's failure does not say why"
else
  # ssh and scp as the script calls them, every host being this machine.
  mkdir -p "$work/bin"
  cat >"$work/bin/ssh" <<'SSH'
#!/usr/bin/env bash
while [[ $1 == -* ]]; do shift; done
shift  # the host
exec bash -c "$*" </dev/null
SSH
  cat >"$work/bin/scp" <<'SCP'
#!/usr/bin/env bash
# HOST:PATH is PATH here, its wildcards expanded as the remote shell would.
files=()
for arg; do
  case $arg in
    -*) ;;
    [!/]*:*) files+=(${arg#*:}) ;;
    *) files+=("$arg") ;;
  esac
done
exec cp "${files[@]}"
SCP
  chmod +x "$work/bin/ssh" "$work/bin/scp"
  printf 'm1 %s\nm2 %s\nm3 %s\n' "$work/m1" "$work/m2" "$work/m3" >"$work/hosts"
  PATH="$work/bin:$PATH" VEXAFIX="$vexafix" HOME="$work" \
    "$fleet/install-delivery.sh" "$work/hosts" "$work/delivery.tar" "$work/answers.conf" \
    "$work/results" >"$work/tool.out" 2>&1
  code=$?
  [ "$code" = 1 ] || fail "install-delivery.sh ended with $code, expected 1 (one machine failed)"
  # The exit code of each machine's run, as the script keeps it, and as
  # parallel's job log has it in the order of the hosts.
  reported() { cat "$work/results/$1/exit-code"; }
  exitvals=$(awk -F'\t' 'NR > 1 { print $1 ":" $7 }' "$work/results/joblog" | sort -n | tr '\n' ' ')
  [ "$exitvals" = "1:0 2:0 3:1 " ] || fail "the job log's exit values are $exitvals"
fi
[ "$(reported m1)" = 0 ] || fail "m1: exit code '$(reported m1)' reported, expected 0"
[ "$(reported m2)" = 0 ] || fail "m2: exit code '$(reported m2)' reported, expected 0"
[ "$(reported m3)" = 1 ] || fail "m3: exit code '$(reported m3)' reported, expected 1"

for m in m1 m2; do
  c="$work/$m/drive_c"
  [ -z "$(ls -A "$c/ZORTEMP")" ] || fail "$m: the staging area is not empty"
  cmp -s "$c/vexa/bin/MODB.EXE" "$work/$m/drive_d/APPS/MODB.EXE" ||
    fail "$m: the read-only copy on C: was not replaced like the one on D:"
  cmp -s "$c/vexa/bin/MODB.EXE" "$work/$m.modb-before" && fail "$m: MODB.EXE is as it was"
  # The copies take the staged modules' times, which the archive kept.
  [ "$(stat -c %Y "$c/apps/tools/MODA.DLL")" = "$staged_mtime" ] ||
    fail "$m: C:\\APPS\\TOOLS\\MODA.DLL's time is not the staged module's"
  cmp -s "$work/results/$m/FIXLOG.L10" "$c/FIXLOG.L10" || fail "$m: the fetched log is not the machine's"
  tail -c 100 "$work/results/$m/FIXLOG.L10" | grep -qa "ZOR Remedial Patchwork Completed" ||
    fail "$m: the fetched log has no completion record"
  grep -qxF "Replacing WEP.SYS      to drive D: ...Completed" "$work/results/$m/vexafix.out" ||
    fail "$m: the transcript lacks the last module line: $(tail -5 "$work/results/$m/vexafix.out")"
done
c="$work/m3/drive_c"
# Nothing changed on the machine that stopped, the staged delivery stays.
cmp -s "$c/vexa/bin/MODB.EXE" "$work/m3.modb-before" || fail "m3: MODB.EXE was changed"
cmp -s "$c/FIXLOG.L10" "$work/m3.log-before" || fail "m3: the fix log was changed"
cmp -s "$work/results/m3/FIXLOG.L10" "$work/m3.log-before" || fail "m3: the fetched log is not the machine's"
[ -f "$c/ZORTEMP/VEX/MODA.DLL" ] || fail "m3: the staged delivery is gone"
grep -qxF "FIX0080: Unable to read Julian Date from VEXKRNL." "$work/results/m3/vexafix.out" ||
  fail "m3: the transcript lacks the start-up message"

if ((failures)); then
  echo "--- $tool said:"
  cat "$work/tool.out"
  exit 1
fi
echo "PASS [fleet $scenario]"
