"""Work shared by forked worker processes: each item of a list turned into
its result by one function, the results in the order of the items, so that
a second CPU halves the time of work that costs CPU (finding SHELXL's lines
in the files of thousands of datasets).

Where processes cannot be forked (Windows), or one of them is gone, the
caller is told to do the work itself.
"""

import os
import signal


def in_parallel(function, items, workers):
    """[function(item) for item in items], computed by so many forked
    worker processes, in order; None where processes cannot be forked
    (the caller then computes them itself). An exception that function
    raises in a worker is raised here.

    Each worker has a pipe of its own to this process, which hands it the
    next slice of items (by index: the items and the function came with
    the fork) when it sends back the results of the last one. The workers
    share no lock, so that one killed at any moment stops no other: on
    Ctrl-C (or any other exception here) every worker is killed and reaped
    before the exception goes on. The workers ignore SIGINT, which the
    terminal sends to all of them: this process alone answers it."""
    if not hasattr(os, "fork"):
        return None
    import multiprocessing.connection
    size = max(1, len(items) // (workers * 8))
    waiting = iter([(start, min(start + size, len(items)))
                    for start in range(0, len(items), size)])
    results = [None] * len(items)
    children = {}  # our end of a worker's pipe -> its process id
    try:
        # SIGINT waits while the workers are forked: a worker must not
        # get it before it ignores it, and this process gets it after.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            for _ in range(workers):
                ours, theirs = multiprocessing.Pipe()
                pid = os.fork()
                if pid == 0:  # the worker
                    try:
                        for other in list(children) + [ours]:
                            other.close()
                        _work(theirs, function, items)
                    finally:
                        os._exit(0)  # leaves our buffers and exit handlers
                theirs.close()
                children[ours] = pid
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        busy = set()
        for connection in children:
            task = next(waiting, None)
            if task is not None:
                connection.send(task)
                busy.add(connection)
        while busy:
            for connection in multiprocessing.connection.wait(list(busy)):
                answer = connection.recv()
                if answer[0] == "error":
                    raise answer[1]
                _, start, part = answer
                results[start:start + len(part)] = part
                task = next(waiting, None)
                if task is None:
                    busy.discard(connection)
                else:
                    connection.send(task)
    except (OSError, EOFError):
        # No worker could be forked, or one is gone: the caller computes
        # the results itself.
        _stop(children, kill=True)
        return None
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt):
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # ending anyway
        _stop(children, kill=True)
        raise
    _stop(children)
    return results


def _stop(children, kill=False):
    """Ends the workers, killed when kill is set (else each ends when its
    pipe closes), and reaps them."""
    for connection, pid in children.items():
        if kill:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        connection.close()
    for pid in children.values():
        try:
            os.waitpid(pid, 0)
        except OSError:
            pass
    children.clear()


def _work(connection, function, items):
    """A worker: computes the slices of items it is sent, by (start,
    stop), and sends back ("results", start, [results]), until its pipe
    closes. An exception goes back as ("error", it)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    while True:
        try:
            start, stop = connection.recv()
        except (EOFError, OSError):
            return
        try:
            answer = ("results", start,
                      [function(item) for item in items[start:stop]])
        except Exception as e:
            answer = ("error", e)
        try:
            connection.send(answer)
        except (EOFError, OSError):
            return
        except Exception as e:  # what cannot be pickled
            connection.send(("error", RuntimeError(
                "%s: %s" % (type(e).__name__, e))))
