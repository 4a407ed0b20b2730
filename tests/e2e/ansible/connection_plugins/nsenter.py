# Reaches a throwaway systemd container of the fleet tests by entering its namespaces from the
# controller, where production reaches its nodes over SSH. Selected by the test inventory alone
# (ansible_connection: nsenter); the playbook does not know of it.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
    name: nsenter
    short_description: run commands in a local container through nsenter
    description:
      - Runs every command as root inside the namespaces of a container whose init process is
        given by its PID on the controller, with a clean environment.
    extends_documentation_fragment:
      - connection_pipelining
    options:
      pid:
        description: PID of the container's init, as the controller sees it.
        vars:
          - name: ansible_nsenter_pid
      env:
        description: Extra environment of every command on the node, NAME=VALUE each.
        type: list
        elements: str
        default: []
        vars:
          - name: ansible_nsenter_env
      journal:
        description: File on the controller that records every command line sent to the node.
        default: ''
        vars:
          - name: ansible_nsenter_journal
"""

import json
import subprocess
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError, AnsibleFileNotFound
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.connection import ConnectionBase
from ansible.utils.display import Display

display = Display()

NSENTER = "/usr/bin/nsenter"
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Connection(ConnectionBase):
    transport = "nsenter"
    has_pipelining = True
    default_user = "root"

    def _connect(self):
        if not self.get_option("pid"):
            raise AnsibleConnectionFailure("nsenter: ansible_nsenter_pid is not set")
        self._connected = True
        return self

    def _argv(self, inner):
        return [NSENTER, "-t", str(self.get_option("pid")), "-m", "-u", "-i", "-n", "-p", "-C", "--wdns=/", "--",
                "/usr/bin/env", "-i", PATH, "HOME=/root", "LANG=C.UTF-8"] + list(self.get_option("env")) + inner

    def _record(self, what, argv):
        journal = self.get_option("journal")
        if not journal:
            return
        line = json.dumps({"time": time.time(), "host": self._play_context.remote_addr, "what": what, "argv": argv})
        with open(journal, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def _run(self, what, inner, stdin=subprocess.PIPE, in_data=None):
        argv = self._argv(inner)
        self._record(what, argv)
        display.vvv("NSENTER %s" % argv, host=self._play_context.remote_addr)
        p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(in_data)
        return p.returncode, out, err

    def exec_command(self, cmd, in_data=None, sudoable=True):
        super(Connection, self).exec_command(cmd, in_data=in_data, sudoable=sudoable)
        return self._run("exec", ["/bin/sh", "-c", to_text(cmd)], in_data=in_data)

    def put_file(self, in_path, out_path):
        super(Connection, self).put_file(in_path, out_path)
        try:
            src = open(to_bytes(in_path), "rb")
        except IOError:
            raise AnsibleFileNotFound("file does not exist: %s" % in_path)
        with src:
            rc, _, err = self._run("put", ["/bin/sh", "-c", 'cat > "$1"', "sh", out_path], stdin=src)
        if rc != 0:
            raise AnsibleError("failed to transfer %s to %s: %s" % (in_path, out_path, to_text(err)))

    def fetch_file(self, in_path, out_path):
        super(Connection, self).fetch_file(in_path, out_path)
        rc, data, err = self._run("fetch", ["/bin/cat", in_path], stdin=subprocess.DEVNULL)
        if rc != 0:
            raise AnsibleError("failed to fetch %s: %s" % (in_path, to_text(err)))
        with open(to_bytes(out_path), "wb") as dst:
            dst.write(data)

    def close(self):
        self._connected = False
