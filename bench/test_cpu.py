#!/usr/bin/env python3
"""Runs a build's CTest entries as `ctest -j N` would (cost order, resource locks, fixtures'
order, environment, time limits, the sanitizer settings of `make test`) and records each
entry's processor time: user and system, of every process it started, daemons included,
through a cgroup v1 cpuacct group per entry (needs root). Writes a JSON file of the entries
and prints one line per entry as it ends.

    sudo python3 bench/test_cpu.py build-asan -j 8 -o /tmp/test-cpu.json [-R regex]
"""
import json, os, subprocess, sys, time, re, signal, argparse

ap = argparse.ArgumentParser()
ap.add_argument('build')
ap.add_argument('-j', type=int, default=8)
ap.add_argument('-o', default='/tmp/test-cpu.json')
ap.add_argument('-R', default=None)
a = ap.parse_args()

CG = f'/sys/fs/cgroup/cpuacct/vorlix-test-cpu-{os.getpid()}'
LOGS = f'/tmp/vorlix-test-cpu-{os.getpid()}'
os.makedirs(CG, exist_ok=True)
d = json.loads(subprocess.check_output(['ctest', '--test-dir', a.build, '--show-only=json-v1']))
tests = []
for i, t in enumerate(d['tests']):
    ps = {p['name']: p['value'] for p in t.get('properties', [])}
    if a.R and not re.search(a.R, t['name']):
        continue
    tests.append(dict(idx=i, name=t['name'], cmd=t['command'], ps=ps))
names = {t['name'] for t in tests}
san = os.path.abspath(os.path.join(a.build, '..', 'tests', 'sanitizers'))
base_env = dict(os.environ)
base_env.update(ASAN_OPTIONS='abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0',
                LSAN_OPTIONS=f'suppressions={san}/lsan.supp:print_suppressions=0',
                UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1')
tests.sort(key=lambda t: -float(t['ps'].get('COST', 0)))
pending = list(tests)
running = {}
done = {}
locks = set()
results = []
start_all = time.time()


def ready(t):
    for dep in t['ps'].get('DEPENDS', []):
        if dep in names and dep not in done:
            return False
    if any(l in locks for l in t['ps'].get('RESOURCE_LOCK', [])):
        return False
    return True


def read_ns(path):
    try:
        return int(open(path).read())
    except Exception:
        return 0


def finish(pid, status):
    t = running.pop(pid)
    cg = t['cg']
    deadline = time.time() + 15
    while time.time() < deadline and open(cg + '/tasks').read().strip():
        time.sleep(0.2)
    leftover = open(cg + '/tasks').read().split()
    for p in leftover:
        try:
            os.kill(int(p), signal.SIGKILL)
        except Exception:
            pass
    time.sleep(0.1)
    u = read_ns(cg + '/cpuacct.usage_user') / 1e9
    s = read_ns(cg + '/cpuacct.usage_sys') / 1e9
    out = open(t['log'], errors='replace').read()
    code = os.waitstatus_to_exitcode(status)
    skipped = any(re.search(rx, out) for rx in t['ps'].get('SKIP_REGULAR_EXPRESSION', []))
    ok = code == 0
    r = dict(name=t['name'], prog=os.path.basename(t['cmd'][0]), wall=time.time() - t['start'], user=u, sys=s,
             code=code, ok=ok, skipped=skipped, leftover=len(leftover))
    results.append(r)
    done[t['name']] = r
    for l in t['ps'].get('RESOURCE_LOCK', []):
        locks.discard(l)
    try:
        for p in open(cg + '/tasks').read().split():
            os.kill(int(p), signal.SIGKILL)
        time.sleep(0.05)
        os.rmdir(cg)
    except Exception:
        pass
    print(f"{len(results):4}/{len(tests)} {'ok  ' if ok else 'FAIL'} {r['wall']:7.1f}s cpu {u+s:7.1f}s {t['name']}", flush=True)


while pending or running:
    started = False
    while len(running) < a.j:
        t = next((t for t in pending if ready(t)), None)
        if t is None:
            break
        pending.remove(t)
        cg = f"{CG}/t{t['idx']}"
        os.makedirs(cg, exist_ok=True)
        env = dict(base_env)
        for kv in t['ps'].get('ENVIRONMENT', []):
            k, _, v = kv.partition('=')
            env[k] = v
        for kv in t['ps'].get('ENVIRONMENT_MODIFICATION', []):
            k, _, rest = kv.partition('=')
            op, _, v = rest.partition(':')
            if op == 'unset':
                env.pop(k, None)
            elif op == 'set':
                env[k] = v
        log = f"{LOGS}/{t['idx']}.log"
        os.makedirs(LOGS, exist_ok=True)
        f = open(log, 'w')

        def pre(cg=cg):
            with open(cg + '/cgroup.procs', 'w') as h:
                h.write(str(os.getpid()))
        p = subprocess.Popen(t['cmd'], cwd=t['ps'].get('WORKING_DIRECTORY'), env=env, stdout=f, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, preexec_fn=pre)
        f.close()
        t.update(cg=cg, log=log, start=time.time(), pid=p.pid, popen=p)
        running[p.pid] = t
        for l in t['ps'].get('RESOURCE_LOCK', []):
            locks.add(l)
        started = True
    # reap
    try:
        pid, status = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        pid = 0
    if pid and pid in running:
        finish(pid, status)
        continue
    for pid, t in list(running.items()):
        if time.time() - t['start'] > float(t['ps'].get('TIMEOUT', 1500)):
            for p in open(t['cg'] + '/tasks').read().split():
                try:
                    os.kill(int(p), signal.SIGKILL)
                except Exception:
                    pass
    if not pid:
        time.sleep(0.05)

json.dump(dict(results=results, wall=time.time() - start_all), open(a.o, 'w'), indent=1)
fails = [r['name'] for r in results if not r['ok']]
print(f"wall {time.time()-start_all:.0f}s cpu {sum(r['user']+r['sys'] for r in results)/60:.1f} core-min; failed {len(fails)}: {fails}")
by_program = {}
for r in results:
    by_program[r['prog']] = by_program.get(r['prog'], 0) + r['user'] + r['sys']
print('programs by processor time:')
for prog, cpu in sorted(by_program.items(), key=lambda kv: -kv[1])[:15]:
    print(f'{cpu:9.1f} s  {prog}')
try:
    os.rmdir(CG)
except OSError:
    pass
