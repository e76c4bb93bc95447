#!/usr/bin/env bash
# A single-node Slurm cluster in a directory of its own, for the tests and the
# benchmarks: munged with a fresh key, slurmctld and slurmd from a generated
# slurm.conf, no accounting and no cgroups.
#
#   slurm_test_cluster.sh start DIR   starts it; prints the SLURM_CONF to use
#   slurm_test_cluster.sh stop DIR    stops it and leaves DIR to the caller
#
# The daemons run as the calling user (root on the test machines) and change
# directory, so every path in the configuration is absolute.
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
dir="$(mkdir -p "$dir" && cd "$dir" && pwd)"
conf="$dir/slurm.conf"

# Every daemon is asked to stop at once, then given up to five seconds in all:
# each takes one to two seconds on its own, so one after the other would add
# them up at the end of every test program.
stop_daemons() {
  local pids=() f pid
  for f in "$@"; do
    [ -f "$f" ] || continue
    pid="$(cat "$f" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$@"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

if [ "$cmd" = stop ]; then
  stop_daemons "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munged.pid"
  exit 0
fi
[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

for program in munged mungekey slurmctld slurmd sbatch squeue; do
  command -v "$program" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin"
  command -v "$program" >/dev/null 2>&1 ||
    { echo "$program is missing: run scripts/setup.sh" >&2; exit 1; }
done

chmod 0700 "$dir"
mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
chmod 0700 "$dir/munge" "$dir/state" "$dir/spool"

# munge: a fresh key for this cluster only.
rm -f "$dir/munge/munge.key"
mungekey --create --keyfile="$dir/munge/munge.key" --bits=1024
chmod 0400 "$dir/munge/munge.key"
munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
  --pid-file="$dir/munged.pid" --log-file="$dir/log/munged.log" \
  --seed-file="$dir/munge/munged.seed"

user="$(id -un)"
node="$(hostname -s)"
cpus="$(nproc)"
ctld_port="$(free_port)"
slurmd_port="$(free_port)"
cat >"$conf" <<CONF
ClusterName=vztest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
# Start a job when it comes, not at the next scheduling pass.
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
KillWait=1
MinJobAge=300
SlurmctldTimeout=10
SlurmdTimeout=10
MessageTimeout=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=debug Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

export SLURM_CONF="$conf"
slurmctld -f "$conf"
slurmd -f "$conf"

# Ready once the node takes jobs (a busy machine may take a while).
for _ in $(seq 300); do
  state="$(sinfo -h -N -o %t 2>/dev/null | head -n1 || true)"
  case "$state" in idle*|mix*|alloc*) echo "$conf"; exit 0 ;; esac
  sleep 0.1
done
echo "the test cluster did not come up; its logs are in $dir/log" >&2
tail -n 20 "$dir/log/slurmctld.log" "$dir/log/slurmd.log" >&2 || true
exit 1
