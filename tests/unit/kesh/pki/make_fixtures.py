#!/usr/bin/python3
"""Certificates, signed policies and credentials blobs for the trust tests.

Certificates come from openssl (ca, for validity windows around the card's clock), policy records
and credentials from python3-flatbuffers, signatures from `openssl dgst -sha256 -sign`, and the
compressed blobs from lzma_alone. Usage: make_fixtures.py OUTDIR
"""
import base64
import os
import shutil
import subprocess
import sys

import flatbuffers

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "image"))
import credentials as cpol  # noqa: E402  the project's writer of records and credentials files
from credentials import ALWAYS, CRED, GROUP, TRUST, body, envelope  # noqa: E402

OUT = sys.argv[1]
WORK = os.path.join(OUT, "work")
GRANT_OID = "1.3.6.1.4.1.55555.7"
Y2019, Y2019_END = 1546300800000, 1577750400000
Y2030, Y2040 = 1893456000000, 2208988800000


def sh(*args, **kw):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE, **kw).stdout


def path(name, ext):
    return os.path.join(OUT, name + ext)


def setup():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "new"))
    open(os.path.join(WORK, "index.txt"), "w").close()
    with open(os.path.join(WORK, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(WORK, "ca.cnf"), "w") as f:
        f.write(f"""[ca]
default_ca = ca_here
[ca_here]
database = {WORK}/index.txt
new_certs_dir = {WORK}/new
serial = {WORK}/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = yes
[any_name]
commonName = optional
""")
    exts = {
        "ca": "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n",
        "leaf": "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n",
        "ca_pl0": "basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n",
        # Signers whose key usages allow, or do not allow, signing sets and grants.
        "ku_keyenc": "basicConstraints=critical,CA:false\nkeyUsage=critical,keyEncipherment\n",
        "ku_certsign": "basicConstraints=critical,CA:false\nkeyUsage=critical,keyCertSign\n",
        "eku_server": "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=serverAuth\n",
        "eku_code": "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n",
        "eku_any": "basicConstraints=critical,CA:false\nextendedKeyUsage=anyExtendedKeyUsage\n",
    }
    with open(os.path.join(WORK, "ext.cnf"), "w") as f:
        for kind, body in exts.items():
            f.write(f"[{kind}]\n{body}")
            f.write(f"[{kind}_grant]\n{body}{GRANT_OID}=critical,ASN1:NULL\n")
            f.write(f"[{kind}_grant_soft]\n{body}{GRANT_OID}=ASN1:NULL\n")


def key(name):
    sh("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path(name, ".key"))


def cert(name, subject, issuer=None, ca=False, grant="", keyname=None, start="20190101000000Z",
         end="20450101000000Z", pathlen0=False, usage=None):
    """Issues name.pem/.der/.fp; issuer None is self-signed; grant '', 'grant' or 'grant_soft';
    usage names another extension section of ext.cnf."""
    keyname = keyname or name
    if not os.path.exists(path(keyname, ".key")):
        key(keyname)
    csr = os.path.join(WORK, name + ".csr")
    sh("openssl", "req", "-new", "-key", path(keyname, ".key"), "-subj", subject, "-out", csr)
    ext = (usage or ("ca_pl0" if pathlen0 else "ca" if ca else "leaf")) + ("_" + grant if grant else "")
    cmd = ["openssl", "ca", "-batch", "-notext", "-preserveDN", "-config", os.path.join(WORK, "ca.cnf"),
           "-extfile", os.path.join(WORK, "ext.cnf"), "-extensions", ext, "-startdate", start, "-enddate", end,
           "-in", csr, "-out", path(name, ".pem")]
    if issuer is None:
        cmd += ["-selfsign", "-keyfile", path(keyname, ".key")]
    else:
        cmd += ["-cert", path(issuer, ".pem"), "-keyfile", path(KEY_OF[issuer], ".key")]
    sh(*cmd, stderr=subprocess.DEVNULL)
    KEY_OF[name] = keyname
    sh("openssl", "x509", "-in", path(name, ".pem"), "-outform", "DER", "-out", path(name, ".der"))
    fp = sh("openssl", "x509", "-in", path(name, ".pem"), "-noout", "-fingerprint", "-sha256").decode()
    with open(path(name, ".fp"), "w") as f:
        f.write(fp.split("=", 1)[1].strip().replace(":", "").lower())


KEY_OF = {}


def der(name):
    with open(path(name, ".der"), "rb") as f:
        return f.read()


def fp_bytes(name):
    with open(path(name, ".fp")) as f:
        return bytes.fromhex(f.read())


def sign(keyname, data):
    tmp = os.path.join(WORK, "tbs.bin")
    with open(tmp, "wb") as f:
        f.write(data)
    return sh("openssl", "dgst", "-sha256", "-sign", path(keyname, ".key"), tmp)


POLICIES = {}


def policy(name, ptype, subject, value, signer, window=(0, ALWAYS), key_of_signer=None, signer_fp=None):
    """A signed record: signed with key_of_signer (default the signer's key), naming signer_fp."""
    bb = body(ptype, fp_bytes(subject), value, window[0], window[1])
    sig = sign(key_of_signer or KEY_OF[signer], bb)
    rec = envelope(bb, signer_fp or fp_bytes(signer), sig)
    POLICIES[name] = rec
    with open(path(name, ".pol"), "wb") as f:
        f.write(rec)
    return rec


def text_block(record):
    text = base64.b64encode(record).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN POLICY-----\n" + "".join(line + "\n" for line in lines) + "-----END POLICY-----"


def credentials(name, created, items, size_delta=0):
    """items: ('cert', name) or ('pol', name); size_delta changes the recorded LZMA size."""
    data = [(kind, der(ref) if kind == "cert" else POLICIES[ref]) for kind, ref in items]
    with open(path(name, ".cpol"), "wb") as f:
        f.write(cpol.blob(created, data, size_delta))


def main():
    setup()
    # Names and parsing.
    cert("root", "/CN=Test Root/O=Quarn", ca=True)
    cert("other_root", "/CN=Other Root", ca=True)
    cert("inter", "/CN=Intermediate/O=Quarn", "root", ca=True)
    cert("signer", "/CN=Signer", "inter")
    cert("delegate", "/CN=Delegate", "root")
    cert("rogue", "/CN=Rogue Delegate", "inter")
    cert("ext_ca", "/CN=Ext CA/dnQualifier=fw-tools", "root", ca=True, grant="grant")
    cert("ext_signer", "/CN=Ext Signer/dnQualifier=fw-tools", "ext_ca", grant="grant")
    cert("other_ext", "/CN=Other Ext/dnQualifier=other", "other_root", ca=True, grant="grant")
    cert("soft_grant", "/CN=Soft Grant/dnQualifier=x", "root", grant="grant_soft")
    cert("no_dnq", "/CN=No Qualifier", "root", grant="grant")
    cert("email", "/CN=Alice Example\\/emailAddress=alice@example.com", "root")
    cert("org", "/O=Org Only/OU=Unit", "root")
    cert("country", "/C=DE/L=Berlin", "root")
    cert("self_leaf", "/CN=Self Leaf")
    # Two CAs that issued each other: B first signs A with a throw-away self-signed form.
    cert("cyc_b_seed", "/CN=Cycle B/dnQualifier=cycle", ca=True, grant="grant", keyname="cyc_b")
    cert("cyc_a", "/CN=Cycle A/dnQualifier=cycle", "cyc_b_seed", ca=True, grant="grant")
    cert("cyc_b", "/CN=Cycle B/dnQualifier=cycle", "cyc_a", ca=True, grant="grant", keyname="cyc_b")
    # A chain of 20 CAs below the root, each granting "deep" by extension.
    prev = "root"
    for i in range(20):
        cert(f"deep{i}", f"/CN=Deep {i}/dnQualifier=deep", prev, ca=True, grant="grant")
        prev = f"deep{i}"
    key("stranger")
    cert("win_issuer", "/CN=Window Issuer", ca=True, start="20220101000000Z", end="20250101000000Z")
    cert("win_subject", "/CN=Window Subject", "win_issuer", start="20200101000000Z", end="20300101000000Z")

    old, future = (Y2019, Y2019_END), (Y2030, Y2040)
    policy("cred_fw_root", CRED, "signer", "firmware", "root")
    policy("cred_fw_again", CRED, "signer", "FirmWare", "root")
    policy("cred_old", CRED, "signer", "debug", "root", window=old)
    policy("cred_future", CRED, "signer", "future", "root", window=future)
    policy("group_root", GROUP, "signer", "admins", "root")
    policy("trust_root", TRUST, "signer", "anything", "root")
    policy("cred_star_delegate", CRED, "delegate", "*", "root")
    policy("group_by_delegate", GROUP, "signer", "operators", "delegate")
    policy("cred_a_rogue", CRED, "rogue", "a", "root")
    # Claims the root as signer but is signed by the rogue's own key.
    policy("cred_star_forged", CRED, "rogue", "*", "root", key_of_signer="rogue")
    policy("cred_star_by_signer", CRED, "rogue", "*", "signer")
    policy("group_a_by_rogue", GROUP, "signer", "a", "rogue")
    policy("group_ops_by_rogue", GROUP, "signer", "operators", "rogue")
    policy("cred_ghost", CRED, "signer", "ghost", None, key_of_signer="stranger", signer_fp=bytes(range(32)))
    policy("cred_star_ghost", CRED, "delegate", "*", None, key_of_signer="stranger", signer_fp=bytes(range(32)))
    policy("cred_by_other_ext", CRED, "signer", "other", "other_ext")
    policy("cred_deep_near", CRED, "signer", "deep", "deep3")
    policy("cred_deep_far", CRED, "signer", "deep", "deep19")
    policy("cred_by_cycle", CRED, "signer", "cycle", "cyc_a")
    policy("cred_ext_signer", CRED, "signer", "fw-tools", "ext_signer")
    policy("cred_ext_signer_wide", CRED, "signer", "fw-all", "ext_signer")
    cert("expired_signer", "/CN=Expired Signer", "inter", start="20190101000000Z", end="20200101000000Z")
    # Chains that hold link by link but not as a whole: under a path length of 0, and under a leaf.
    cert("pl0", "/CN=Pathlen Zero/dnQualifier=fw-tools", "root", ca=True, grant="grant", pathlen0=True)
    cert("pl0_sub", "/CN=Under Pathlen Zero/dnQualifier=fw-tools", "pl0", ca=True, grant="grant")
    cert("pl0_signer", "/CN=Pathlen Signer/dnQualifier=fw-tools", "pl0_sub", grant="grant")
    policy("cred_pl0", CRED, "signer", "fw-tools", "pl0_signer")
    cert("leaf_issuer", "/CN=Leaf Issuer/dnQualifier=fw-tools", "root", grant="grant")
    cert("under_leaf", "/CN=Under Leaf/dnQualifier=fw-tools", "leaf_issuer", grant="grant")
    policy("cred_under_leaf", CRED, "signer", "fw-tools", "under_leaf")
    usage_items = []
    for usage in ("ku_keyenc", "ku_certsign", "eku_server", "eku_code", "eku_any"):
        cert(usage, f"/CN=Usage {usage}", "root", usage=usage)
        policy(f"cred_star_{usage}", CRED, usage, "*", "root")
        policy(f"group_by_{usage}", GROUP, "signer", "operators", usage)
        usage_items += [("cert", usage), ("pol", f"cred_star_{usage}"), ("pol", f"group_by_{usage}")]
    policy("negative_start", CRED, "signer", "firmware", "root", window=(-1, ALWAYS))
    policy("negative_end", CRED, "signer", "firmware", "root", window=(0, -5))

    # Text blocks, one of a record padded to a whole number of base64 lines.
    rec = POLICIES["cred_fw_root"]
    padded = rec + bytes((-len(rec)) % 48)
    with open(path("padded", ".pol"), "wb") as f:
        f.write(padded)
    for name, r in (("cred_fw_root", rec), ("padded", padded)):
        with open(path(name, ".txt"), "w") as f:
            f.write(text_block(r))

    main_items = [("cert", "inter"), ("cert", "signer"), ("cert", "delegate"), ("cert", "ext_ca"),
                  ("pol", "cred_fw_root"), ("pol", "cred_fw_again"), ("pol", "cred_old"), ("pol", "cred_future"),
                  ("pol", "group_root"), ("pol", "trust_root"), ("pol", "cred_star_delegate"),
                  ("pol", "group_by_delegate"), ("pol", "cred_fw_root"), ("cert", "delegate")]
    credentials("main", 1600000000000, main_items)
    credentials("lie_long", 1, main_items, size_delta=4096)
    credentials("lie_short", 1, main_items, size_delta=-100)
    credentials("lie_huge", 1, main_items, size_delta=1 << 40)
    credentials("empty", 1577836800000, [])
    credentials("with_root", 1, [("cert", "inter"), ("cert", "root")])
    credentials("rogue", 1, [("cert", "inter"), ("cert", "signer"), ("cert", "rogue"), ("pol", "cred_a_rogue"),
                             ("pol", "cred_star_forged"), ("pol", "cred_star_by_signer"),
                             ("pol", "group_a_by_rogue"), ("pol", "group_ops_by_rogue")])
    credentials("ghost", 1, [("cert", "delegate"), ("pol", "cred_ghost"), ("pol", "cred_star_ghost"),
                             ("pol", "cred_star_delegate"), ("pol", "group_by_delegate")])
    credentials("other", 1, [("cert", "other_ext"), ("pol", "cred_by_other_ext")])
    credentials("pathlen", 1, [("cert", "pl0"), ("cert", "pl0_sub"), ("cert", "pl0_signer"), ("pol", "cred_pl0")])
    credentials("under_leaf", 1, [("cert", "leaf_issuer"), ("cert", "under_leaf"), ("pol", "cred_under_leaf")])
    credentials("deep", 1, [("cert", f"deep{i}") for i in range(20)] +
                [("pol", "cred_deep_near"), ("pol", "cred_deep_far")])
    credentials("cycle", 1, [("cert", "cyc_a"), ("cert", "cyc_b"), ("pol", "cred_by_cycle")])
    credentials("usage", 1, [("cert", "inter"), ("cert", "signer")] + usage_items)
    credentials("ext", 1, [("cert", "ext_ca"), ("cert", "ext_signer"), ("pol", "cred_ext_signer"),
                           ("pol", "cred_ext_signer_wide")])
    # Envelopes that pass their own check but carry a bad body.
    with open(path("broken_body", ".pol"), "wb") as f:
        f.write(envelope(bytes(range(7, 47)), fp_bytes("root"), b"sig"))
    b = flatbuffers.Builder(0)
    subj = b.CreateByteVector(fp_bytes("signer"))
    b.StartObject(6)
    b.PrependUOffsetTRelativeSlot(1, subj, 0)
    b.Finish(b.EndObject())
    with open(path("no_value", ".pol"), "wb") as f:
        f.write(envelope(bytes(b.Output()), fp_bytes("root"), b"sig"))
    shutil.rmtree(WORK)
    open(path("done", ""), "w").close()


if __name__ == "__main__":
    main()
