#!/bin/sh
# Makes the test resource set: the engine's signature keys, four maker signing keys, a small
# older-layout engine and bundle with the manifests that describe them.
#   make-test-resources.sh OUT
# OUT/set      the resource set built into the agent (public halves and manifests only)
# OUT/private  the private halves (RSA keys, the GnuPG home of the maker keys), for tests and the
#              test bundle builder; never part of the agent and never committed
# OUT/engine-older, OUT/bundle   the files the manifests describe
set -eu
out=$1
tmp=$out.tmp
rm -rf "$tmp"
mkdir -p "$tmp/set" "$tmp/private" "$tmp/engine-older/x64" "$tmp/bundle"
chmod 700 "$tmp/private"

# Engine signature keys: 4096-bit RSA, public halves as SubjectPublicKeyInfo (with a certificate
# request after it) and as PKCS #1.
openssl genrsa -out "$tmp/private/NEWNIMO5.key" 4096 2>/dev/null
openssl rsa -in "$tmp/private/NEWNIMO5.key" -pubout -out "$tmp/set/NEWNIMO5.pem" 2>/dev/null
openssl req -new -key "$tmp/private/NEWNIMO5.key" -subj "/CN=WYN test engine signing key" \
    >> "$tmp/set/NEWNIMO5.pem"
openssl genrsa -out "$tmp/private/NIMO5.key" 4096 2>/dev/null
openssl rsa -in "$tmp/private/NIMO5.key" -RSAPublicKey_out -out "$tmp/set/NIMO5.rsa" 2>/dev/null

# Four maker keys for package signatures.
gnupg=$tmp/private/gnupg
mkdir -p "$gnupg"
chmod 700 "$gnupg"
for n in 1 2 3 4; do
    gpg --homedir "$gnupg" --batch --quiet --pinentry-mode loopback --passphrase '' \
        --quick-gen-key "WYN test maker key $n <maker$n@wyn.test>" rsa2048 sign never 2>/dev/null
done
gpg --homedir "$gnupg" --batch --with-colons --list-keys 2>/dev/null | awk -F: '$1 == "pub" { print $5 }' |
while read -r long; do
    id=$(printf '%s' "$long" | tail -c 8 | tr 'a-f' 'A-F')
    gpg --homedir "$gnupg" --batch --armor --export "$long" > "$tmp/set/$id.pub"
done
gpgconf --homedir "$gnupg" --kill gpg-agent 2>/dev/null || true

# An engine of the older layout and its manifest, the same for every engine version.
e=$tmp/engine-older
printf '#!/bin/sh\necho gathering logs\n' > "$e/gatherlogs.sh"
for f in cvnoncfg cvntarq_bin_x64 cvntarq_service_x64 cvntarq_drop_table_x64 libcvnoncfg64.so \
         cvntarq_migration_x64; do
    printf 'test engine file %s\n' "$f" > "$e/x64/$f"
done
chmod 755 "$e/gatherlogs.sh" "$e"/x64/*
(cd "$e" && sha512sum gatherlogs.sh x64/cvnoncfg x64/cvntarq_bin_x64 x64/cvntarq_service_x64 \
    x64/cvntarq_drop_table_x64 x64/libcvnoncfg64.so x64/cvntarq_migration_x64) > "$tmp/older.sha512"
for v in 740 741 742 750 751 752 753; do
    cp "$tmp/older.sha512" "$tmp/set/tarq$v.sha512"
done
rm -f "$tmp/older.sha512"

# Bundle components without a signature of their own: self-extracting files, an archive and,
# where rpmbuild is at hand, an unsigned package.
b=$tmp/bundle
printf '#!/bin/sh\necho firmware update fw\n' > "$b/fw.scexe"
printf '#!/bin/sh\necho firmware update newfw\n' > "$b/newfw.scexe"
chmod 755 "$b"/*.scexe
mkdir -p "$tmp/zip"
printf 'driver payload\n' > "$tmp/zip/driver.txt"
(cd "$tmp/zip" && cmake -E tar cf "$b/drivers.zip" --format=zip driver.txt)
rm -rf "$tmp/zip"
if command -v rpmbuild > /dev/null 2>&1; then
    top=$tmp/rpmbuild
    mkdir -p "$top"
    # rpmbuild's build recipe for the package.
    cat > "$top/unsigned-tool.recipe" <<'RECIPE'
Name: unsigned-tool
Version: 1.0
Release: 1
Summary: WYN test package without a signature
License: none
BuildArch: noarch
%description
A package of the test bundle that carries no signature.
%install
mkdir -p %{buildroot}/opt/unsigned-tool
echo tool > %{buildroot}/opt/unsigned-tool/tool.txt
%files
/opt/unsigned-tool/tool.txt
RECIPE
    rpmbuild --quiet --define "_topdir $top" --define "__os_install_post %{nil}" \
        -bb "$top/unsigned-tool.recipe" > /dev/null 2>&1
    cp "$top"/RPMS/noarch/unsigned-tool-1.0-1.noarch.rpm "$b/"
    rm -rf "$top"
fi
(cd "$b" && sha512sum $(ls | sort)) > "$tmp/set/xpkUnsignedComponents.sha512"

rm -rf "$out"
mv "$tmp" "$out"
