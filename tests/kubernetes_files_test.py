#!/usr/bin/env python3
"""The files of contrib/kubernetes agree with each other: the Redis address the coordinator and
the workers are given is the Redis Service's, they mount the one shared folder where --out says,
their --config is the Secret's file, Redis keeps its queue on a volume of its own without
eviction, each pod's Tor listens where the example configuration looks for it, and the image is
Debian 12's. No cluster is needed: the files are read as Kubernetes would read them.

Run: python3 tests/kubernetes_files_test.py (Debian's python3-yaml)."""

import json
import os
import re
import unittest
import urllib.parse

import yaml

KUBE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "contrib", "kubernetes")

# The measured peak of one capture at the 100,000 px bound of a screenshot (workers.yaml).
CAPTURE_AT_BOUND_BYTES = 2.4 * 2**30

QUANTITY_UNITS = {"": 1, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12,
                  "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40}


def quantity(text):
    """A Kubernetes quantity ("512Mi", "100m", "2") as a number."""
    match = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)([A-Za-z]*)", str(text))
    if match is None or match.group(2) not in QUANTITY_UNITS:
        raise ValueError(f"not a quantity: {text!r}")
    return float(match.group(1)) * QUANTITY_UNITS[match.group(2)]


def load_documents():
    """Every document of every YAML file, as (file name, document)."""
    documents = []
    for name in sorted(os.listdir(KUBE_DIR)):
        if not name.endswith((".yaml", ".yml")):
            continue
        with open(os.path.join(KUBE_DIR, name), encoding="utf-8") as f:
            for document in yaml.safe_load_all(f):
                if document is not None:
                    documents.append((name, document))
    return documents


def option(args, flag):
    """The value after `flag` in a command's arguments; the flag must be there exactly once."""
    positions = [i for i, arg in enumerate(args) if arg == flag]
    if len(positions) != 1 or positions[0] + 1 >= len(args):
        raise AssertionError(f"{flag} is not given exactly once, with a value, in {args}")
    return args[positions[0] + 1]


def pairs(args):
    """The arguments as (name, value) pairs, as redis-server and tor read them after their own
    leading options."""
    return list(zip(args[0::2], args[1::2]))


def tor_settings(args):
    """Tor's settings given on its command line: {"SocksPort": "127.0.0.1:9050", ...}."""
    settings = {}
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--ignore-missing-torrc":
            i += 1
        elif arg in ("-f", "--defaults-torrc"):
            i += 2
        else:
            if i + 1 >= len(args):
                raise AssertionError(f"tor setting {arg} has no value")
            settings[arg.lstrip("-")] = args[i + 1]
            i += 2
    return settings


def pod_spec(workload):
    return workload["spec"]["template"]["spec"]


def container(pod, name):
    found = [c for c in pod.get("containers", []) if c["name"] == name]
    if len(found) != 1:
        raise AssertionError(f"no single container {name!r}")
    return found[0]


def sidecars(pod):
    """Containers that run beside the main one: init containers with restartPolicy Always, and
    ordinary containers."""
    return [c for c in pod.get("initContainers", []) if c.get("restartPolicy") == "Always"] + \
        list(pod.get("containers", []))


def volume(pod, name):
    found = [v for v in pod.get("volumes", []) if v["name"] == name]
    if len(found) != 1:
        raise AssertionError(f"no single volume {name!r}")
    return found[0]


def mount_path(c, volume_name):
    paths = [m["mountPath"] for m in c.get("volumeMounts", []) if m["name"] == volume_name]
    if len(paths) != 1:
        raise AssertionError(f"container {c['name']} does not mount {volume_name} exactly once")
    return paths[0]


def mounts_by_path(c):
    return {m["mountPath"]: m["name"] for m in c.get("volumeMounts", [])}


def host_port(address):
    """ "socks5h://127.0.0.1:9050" or "127.0.0.1:9050" as ("127.0.0.1", 9050)."""
    parsed = urllib.parse.urlsplit(address if "://" in address else "//" + address)
    return parsed.hostname, parsed.port


class KubernetesFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.documents = load_documents()

        def one(kind):
            found = [d for _, d in cls.documents if d.get("kind") == kind]
            if len(found) != 1:
                raise AssertionError(f"expected one {kind}, found {len(found)}")
            return found[0]

        cls.service = one("Service")
        cls.redis = one("StatefulSet")
        cls.job = one("Job")
        cls.workers = one("Deployment")
        cls.claim = one("PersistentVolumeClaim")
        cls.secret = one("Secret")
        cls.config = json.loads(cls.secret["stringData"]["config.json"])
        cls.redis_pod = pod_spec(cls.redis)
        cls.job_pod = pod_spec(cls.job)
        cls.worker_pod = pod_spec(cls.workers)
        cls.redis_container = container(cls.redis_pod, "redis")
        cls.coordinator = container(cls.job_pod, "coordinator")
        cls.worker = container(cls.worker_pod, "worker")
        # The pods that run skimrook-run, with its container.
        cls.runs = [("coordinator", cls.job_pod, cls.coordinator), ("worker", cls.worker_pod, cls.worker)]

    def test_every_file_is_read_whole(self):
        names = {n for n in os.listdir(KUBE_DIR) if n.endswith((".yaml", ".yml"))}
        self.assertEqual(names, {"redis.yaml", "coordinator-job.yaml", "workers.yaml", "output-pvc.yaml",
                                 "secret-example.yaml"})
        self.assertEqual(names, {name for name, _ in self.documents})
        seen = set()
        for name, document in self.documents:
            with self.subTest(file=name, kind=document.get("kind")):
                self.assertIn("apiVersion", document)
                self.assertIn("kind", document)
                self.assertTrue(document["metadata"]["name"])
                key = (document["kind"], document["metadata"]["name"])
                self.assertNotIn(key, seen)
                seen.add(key)

    def test_the_redis_urls_name_the_redis_service_and_its_port(self):
        service_name = self.service["metadata"]["name"]
        self.assertEqual(self.redis["spec"]["serviceName"], service_name)
        # The Service selects the Redis pods, and its port reaches the port Redis listens on.
        pod_labels = self.redis["spec"]["template"]["metadata"]["labels"]
        for key, value in self.service["spec"]["selector"].items():
            self.assertEqual(pod_labels.get(key), value)
        self.assertEqual(self.redis["spec"]["selector"]["matchLabels"].items() - pod_labels.items(), set())
        ports = self.service["spec"]["ports"]
        self.assertEqual(len(ports), 1)
        service_port = ports[0]["port"]
        target = ports[0].get("targetPort", service_port)
        container_ports = self.redis_container["ports"]
        matching = [p for p in container_ports if target in (p.get("name"), p["containerPort"])]
        self.assertEqual(len(matching), 1, f"targetPort {target} is no port of the Redis container")
        self.assertEqual(int(option(self.redis_container["args"], "--port")), matching[0]["containerPort"])

        for flag, c in (("--queue", self.coordinator), ("--worker", self.worker)):
            with self.subTest(flag=flag):
                url = urllib.parse.urlsplit(option(c["args"], flag))
                self.assertEqual(url.scheme, "redis")
                self.assertIsNone(url.username)
                self.assertIsNone(url.password)
                self.assertTrue(url.hostname == service_name or url.hostname.startswith(service_name + "."),
                                f"{url.hostname} is not the Service {service_name}")
                self.assertEqual(url.port, service_port)
                self.assertRegex(url.path, r"^(/[0-9]+)?$")

    def test_the_output_folder_is_one_read_write_many_claim_mounted_where_out_says(self):
        claim_name = self.claim["metadata"]["name"]
        self.assertIn("ReadWriteMany", self.claim["spec"]["accessModes"])
        paths = set()
        for role, pod, c in self.runs:
            with self.subTest(role=role):
                volumes = [v["name"] for v in pod["volumes"]
                           if v.get("persistentVolumeClaim", {}).get("claimName") == claim_name]
                self.assertEqual(len(volumes), 1)
                path = mount_path(c, volumes[0])
                self.assertEqual(option(c["args"], "--out"), path)
                paths.add(path)
        self.assertEqual(len(paths), 1, "the coordinator and the workers mount the folder at different paths")

    def test_the_configuration_is_the_secrets_file(self):
        secret_name = self.secret["metadata"]["name"]
        self.assertIn("CHANGE", self.config["queue"]["password"])
        for role, pod, c in self.runs:
            with self.subTest(role=role):
                volumes = [v for v in pod["volumes"] if v.get("secret", {}).get("secretName") == secret_name]
                self.assertEqual(len(volumes), 1)
                items = {item["key"]: item["path"] for item in volumes[0]["secret"].get("items", [])}
                self.assertIn("config.json", items)
                path = os.path.join(mount_path(c, volumes[0]["name"]), items["config.json"])
                self.assertEqual(option(c["args"], "--config"), path)
                # The password reaches the program only through the file.
                self.assertNotIn("password", " ".join(c.get("command", []) + c["args"]).lower())
                self.assertNotIn("env", c)

    def test_redis_keeps_its_queue_on_a_volume_of_its_own_without_eviction(self):
        args = self.redis_container["args"]
        self.assertEqual(self.redis_container["command"], ["redis-server"])
        # The password file first, then the options as name and value.
        config_file, options = args[0], pairs(args[1:])
        self.assertEqual(len(args[1:]) % 2, 0)
        self.assertIn(("--appendonly", "yes"), options)
        self.assertIn(("--maxmemory-policy", "noeviction"), options)
        names = [name for name, _ in options]
        self.assertEqual(len(names), len(set(names)), "an option given twice")

        data_dir = option(args, "--dir")
        templates = {t["metadata"]["name"] for t in self.redis["spec"]["volumeClaimTemplates"]}
        self.assertIn(mounts_by_path(self.redis_container).get(data_dir), templates)

        # requirepass comes from the Secret, in the file read before the options, and is the
        # password the configuration gives the program.
        secret_name = self.secret["metadata"]["name"]
        mounted = mounts_by_path(self.redis_container)
        conf_dir, conf_name = os.path.split(config_file)
        conf_volume = volume(self.redis_pod, mounted[conf_dir])
        self.assertEqual(conf_volume["secret"]["secretName"], secret_name)
        items = {item["path"]: item["key"] for item in conf_volume["secret"]["items"]}
        redis_conf = self.secret["stringData"][items[conf_name]]
        self.assertEqual(re.findall(r"^requirepass (\S+)$", redis_conf, re.M), [self.config["queue"]["password"]])
        self.assertNotIn("--requirepass", args)

    def test_each_pods_tor_listens_where_the_configuration_looks(self):
        tor = self.config["tor"]
        socks = host_port(tor["socks_proxy"])
        control = (tor["control_host"], tor["control_port"])
        for role, pod, c in self.runs:
            with self.subTest(role=role):
                found = [s for s in sidecars(pod) if s.get("command", [None])[0] == "tor"]
                self.assertEqual(len(found), 1, "no single tor sidecar")
                sidecar = found[0]
                # An init container that keeps running: it starts first, and ends after the
                # main container, so that a Job still completes.
                self.assertIn(sidecar, pod.get("initContainers", []))
                self.assertEqual(sidecar["restartPolicy"], "Always")
                settings = tor_settings(sidecar.get("args", []))
                self.assertEqual(host_port(settings["SocksPort"]), socks)
                self.assertEqual(host_port(settings["ControlPort"]), control)
                self.assertEqual(sidecar["startupProbe"]["tcpSocket"]["port"], socks[1])
                if tor["password"] == "":
                    # Cookie authentication: the cookie's folder is one volume, at the same path
                    # in both containers, since the program reads the path Tor names.
                    self.assertEqual(settings["CookieAuthentication"], "1")
                    cookie_dir = os.path.dirname(settings["CookieAuthFile"])
                    self.assertIn(cookie_dir, mounts_by_path(sidecar))
                    self.assertEqual(mounts_by_path(c).get(cookie_dir), mounts_by_path(sidecar)[cookie_dir])
                    self.assertIn("emptyDir", volume(pod, mounts_by_path(sidecar)[cookie_dir]))
                else:
                    self.assertIn("HashedControlPassword", settings)
                data_dir = settings["DataDirectory"]
                self.assertTrue(any(data_dir.startswith(path + "/") for path in mounts_by_path(sidecar)),
                                "Tor's data folder is not under a volume")

    def test_the_browsers_get_a_dev_shm_in_memory(self):
        for role, pod, c in self.runs:
            with self.subTest(role=role):
                shm = volume(pod, mounts_by_path(c)["/dev/shm"])
                self.assertEqual(shm["emptyDir"]["medium"], "Memory")
                self.assertIn("sizeLimit", shm["emptyDir"])

    def test_the_workers_are_sized_and_given_time_to_hand_back(self):
        self.assertGreaterEqual(self.workers["spec"]["replicas"], 1)
        # A Deployment starts again any container that exits.
        self.assertNotIn("--exit-when-idle", self.worker["args"])
        lease_s = self.config["queue"]["lease_ms"] / 1000
        self.assertGreaterEqual(self.worker_pod["terminationGracePeriodSeconds"], max(30, lease_s))
        resources = self.worker["resources"]
        for name in ("cpu", "memory"):
            with self.subTest(resource=name):
                self.assertLessEqual(quantity(resources["requests"][name]), quantity(resources["limits"][name]))
        self.assertGreaterEqual(quantity(resources["limits"]["memory"]), CAPTURE_AT_BOUND_BYTES)
        self.assertGreaterEqual(quantity(self.coordinator["resources"]["limits"]["memory"]), CAPTURE_AT_BOUND_BYTES)

    def test_the_coordinator_runs_once(self):
        # A second start would be a new run; a run cut short goes on with --resume instead.
        self.assertEqual(self.job["spec"]["backoffLimit"], 0)
        self.assertEqual(self.job_pod["restartPolicy"], "Never")
        self.assertTrue(option(self.coordinator["args"], "--url"))

    def test_the_image_is_debian_12_and_runs_as_its_own_user(self):
        with open(os.path.join(KUBE_DIR, "Dockerfile"), encoding="utf-8") as f:
            lines = [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]
        froms = [line for line in lines if line.upper().startswith("FROM ")]
        self.assertEqual(len(froms), 1)
        self.assertRegex(froms[0], r"^FROM\s+(docker\.io/)?(library/)?debian:(12|bookworm)(\S*)?$")
        text = "\n".join(lines)
        self.assertIn("./scripts/setup.sh", text)
        self.assertIn("./scripts/build.sh", text)
        entrypoint = [line for line in lines if line.upper().startswith("ENTRYPOINT ")]
        self.assertEqual(len(entrypoint), 1)
        self.assertEqual(json.loads(entrypoint[0].split(None, 1)[1]), ["skimrook-run"])
        users = [line.split()[1] for line in lines if line.upper().startswith("USER ")]
        self.assertEqual(len(users), 1)
        uid, _, gid = users[0].partition(":")
        self.assertNotIn(uid, ("0", "root"))

        images = set()
        for _, document in self.documents:
            if document["kind"] not in ("StatefulSet", "Job", "Deployment"):
                continue
            pod = pod_spec(document)
            with self.subTest(workload=document["metadata"]["name"]):
                security = pod["securityContext"]
                self.assertTrue(security["runAsNonRoot"])
                self.assertEqual(str(security["runAsUser"]), uid)
                if gid:
                    self.assertEqual(str(security["runAsGroup"]), gid)
                    self.assertEqual(str(security["fsGroup"]), gid)
                images.update(c["image"] for c in pod.get("initContainers", []) + pod["containers"])
        self.assertEqual(len(images), 1, f"the pods run more than one image: {images}")


if __name__ == "__main__":
    unittest.main()
