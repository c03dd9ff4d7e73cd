# Splits a Windows command line into arguments as CommandLineToArgvW and the
# C runtime do: what eventcreate.exe, reg.exe and the like receive.
import sys
def split(s):
    """The arguments of command line s: 2n backslashes before a " give n and
    the " quotes; 2n+1 give n and a literal "; "" inside quotes is one "."""
    args, i, n = [], 0, len(s)
    while i < n:
        while i < n and s[i] in ' \t': i += 1
        if i >= n: break
        arg, quoted = [], False
        while i < n and (quoted or s[i] not in ' \t'):
            if s[i] == '\\':
                j = i
                while j < n and s[j] == '\\': j += 1
                if j < n and s[j] == '"':
                    arg.append('\\' * ((j - i) // 2))
                    if (j - i) % 2: arg.append('"'); i = j + 1
                    else: i = j
                else:
                    arg.append('\\' * (j - i)); i = j
            elif s[i] == '"':
                if quoted and i + 1 < n and s[i + 1] == '"':
                    arg.append('"'); i += 2
                else:
                    quoted = not quoted; i += 1
            else:
                arg.append(s[i]); i += 1
        args.append(''.join(arg))
    return args
