#!/usr/bin/env bash
# Installs a Remedial Patchwork delivery on many machines over ssh, with GNU
# parallel: the same steps as install-delivery.yml, one job per machine.
#
#   tools/fleet/install-delivery.sh HOSTS DELIVERY.tar ANSWERS RESULTS
#
# HOSTS has a line "HOST MACHINE_DIR" for each machine (ssh reaches HOST
# without a password; vexafix is on its PATH, or VEXAFIX names it there).
# DELIVERY.tar holds the contents of C:\ZORTEMP (tar keeps the modules'
# times). Each machine's transcript, fix log and exit code land in
# RESULTS/HOST/ (vexafix.out, FIXLOG.<tag>, exit-code); RESULTS/joblog is
# parallel's, a line for each machine in the order of HOSTS. JOBS machines
# at a time (default 20). Exit code: how many machines did not end with
# exit code 0.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 HOSTS DELIVERY.tar ANSWERS RESULTS" >&2
  exit 2
fi
hosts=$1
export delivery=$2 answers=$3 results=$4 vexafix=${VEXAFIX:-vexafix}
mkdir -p "$results"
# {1} is the host, {2} its machine directory. The job's exit code is the
# run's, the fix log fetched whatever it was.
parallel --colsep ' +' --jobs "${JOBS:-20}" --joblog "$results/joblog" --tag '
  mkdir -p "$results"/{1} &&
  ssh -n {1} mkdir -p {2}/dosdevices/c:/ZORTEMP &&
  scp -q "$delivery" {1}:{2}/delivery.tar && scp -q "$answers" {1}:{2}/vexafix.answers &&
  ssh -n {1} tar -C {2}/dosdevices/c:/ZORTEMP -xf {2}/delivery.tar &&
  { ssh -n {1} "$vexafix" --answers {2}/vexafix.answers --machine {2} --plain \
      >"$results"/{1}/vexafix.out
    code=$?
    echo $code >"$results"/{1}/exit-code
    scp -q {1}:{2}/dosdevices/c:/FIXLOG.\* "$results"/{1}/
    exit $code; }' :::: "$hosts"
