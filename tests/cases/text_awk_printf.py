# awk printf, sprintf and the conversions between numbers and texts.
from corvane_harness import Case, Re


def begin(name, program, stdout, **kw):
    return Case(name, ["awk", "BEGIN {" + program + "}"], stdout=stdout, **kw)


CASES = [
    begin("OFMT for print, integers whole", 'print 0.1 + 0.2, 2^53, 100000 * 100000, 1/3', "0.3 9007199254740992 10000000000 0.333333\n"),
    begin("integral text stays integral", 'x = 3.0; print x ""', "3\n"),
    begin("CONVFMT for concatenation, OFMT for print",
          'CONVFMT = "%.2f"; OFMT = "%.3f"; x = 3.14159; print x, x "", 10', "3.142 3.14 10\n"),
    begin("percent and d", 'printf "%d%%\\n", 50', "50%\n"),
    begin("string widths", 'printf "%5s|%-5s|%.2s|\\n", "abc", "abc", "abc"', "  abc|abc  |ab|\n"),
    begin("character conversion", 'printf "%c%c%c|\\n", 72, "ix", 256 + 65', "HiA|\n"),
    begin("float conversions", 'printf "%e %E %g %G %.3f\\n", 1234.5, 1234.5, 0.0001234, 1e10, 1/3',
          "1.234500e+03 1.234500E+03 0.0001234 1E+10 0.333\n"),
    begin("integer flags", 'printf "%+d|% d|%05d|%-5d|\\n", 5, 5, 5, 5', "+5| 5|00005|5    |\n"),
    begin("hex and octal", 'printf "%x %X %o %#x %#o %i %u\\n", 255, 255, 8, 255, 8, 7.9, 3', "ff FF 10 0xff 010 7 3\n"),
    begin("integer conversions clamp", 'printf "%d %d %d\\n", 1e30, -1e30, "x"',
          "9223372036854775807 -9223372036854775808 0\n"),
    begin("missing arguments are empty", 'printf "%s|%d|%s\\n", "a"', "a|0|\n"),
    begin("text before and after conversions", 'printf "a%sb%sc\\n", 1, 2', "a1b2c\n"),
    begin("wide fields never overflow", 'printf "%-500s|%300d|\\n", "x", 5; s = sprintf("%.400f", 1); print length(s)',
          "x" + " " * 499 + "|" + " " * 299 + "5|\n402\n"),
    begin("fixed-point conversions round half to even, sign and padding",
          'printf "%.2f %.2f %.0f %.0f %.3f %.3f|%08.3f|%+.1f|% .1f|%-9.2f|%.17f|%.2f|%f\\n", '
          '0.125, 0.375, 2.5, 3.5, -0, -0.0001, -3.14159, 2, 2, 1.5, 0.1, 1e20, 4.9e-324',
          "0.12 0.38 2 4 -0.000 -0.000|-003.142|+2.0| 2.0|1.50     |0.10000000000000001|"
          "100000000000000000000.00|0.000000\n"),
    begin("integer and text conversions with precision and flags",
          'printf "%.0d|%5.3d|%-+5d|%#x|%#08x|%08.3x|%o|%u|% 04d|%.5s|%-6.2s|%x|%.3X\\n", '
          '0, 7, 3, 0, 255, 255, -1, -1, 42, "abcdefg", "xyz", "0x1f", 3000',
          "|  007|+3   |0|0x0000ff|     0ff|1777777777777777777777|18446744073709551615| 042|abcde|xy    |0|BB8\n"),
    Case("numeric text forms", ["awk", '{printf "[%s]=%.17g:%d\\n", $0, $0 + 0, ($0 == $0 + 0)}'],
         stdin=" +1.50 \n1.\n.5\n-.5e1\n00012.5000\n0.1234567890123456789\n123456789012345.6\n"
               "999999999999999\n9999999999999999\n1.5.3\n+\n.\n-\n1e\n0x1A\n\t-0\n3.0e+2x\n",
         stdout="[ +1.50 ]=1.5:1\n[1.]=1:1\n[.5]=0.5:1\n[-.5e1]=-5:1\n[00012.5000]=12.5:1\n"
                "[0.1234567890123456789]=0.12345678901234568:1\n[123456789012345.6]=123456789012345.59:1\n"
                "[999999999999999]=999999999999999:1\n[9999999999999999]=10000000000000000:1\n"
                "[1.5.3]=1.5:0\n[+]=0:0\n[.]=0:0\n[-]=0:0\n[1e]=1:0\n[0x1A]=0:0\n[\t-0]=0:1\n[3.0e+2x]=300:0\n"),
    begin("sprintf", 's = sprintf("%03d-%s", 7, "x"); print s, length(s)', "007-x 5\n"),
    begin("star width is refused", 'printf "%*d", 5, 3', "",
          stderr="awk: cmd. line:1: %*x formats are not supported\n", status=1),
    begin("unknown conversion is refused", 'printf "%z", 1', "",
          stderr="awk: cmd. line:1: Invalid format specifier\n", status=1),
    begin("positional arguments are refused", 'printf "%2$s", "a", "b"', "",
          stderr="awk: cmd. line:1: Invalid format specifier\n", status=1),
    begin("bad CONVFMT", 'CONVFMT = "%s"; x = 0.5; y = x ""', "",
          stderr="awk: cmd. line:1: Invalid format specifier\n", status=1),
    begin("uninitialised value", 'if (x == 0 && x == "") print "both"; print length(x), x + 0, "[" x "]"',
          "both\n0 0 []\n"),
    begin("string against number comparisons", 'a = "10"; b = 9; c = 10; d = "9"; print (a < b), (c < d), ("10" == 10.0)',
          "1 1 1\n"),
    begin("numeric text from strtod only", 'print int("12abc"), " 7 " + 0, "0x10" + 0, "1e3" + 0, -"3"', "12 7 0 1000 -3\n"),
    begin("int and modulus truncate", 'print int(-3.9), int(1e30), -7 % 3, 7.5 % 2, 1e30 % 7', "-3 1e+30 -1 1.5 5\n"),
    begin("operators", 'x = 5; x += 2; x -= 1; x *= 3; x /= 2; x %= 4; x ^= 3; print x, 2^3^2, 2**10, -2^2',
          "1 64 1024 -4\n"),
    begin("increments", 'i = 5; print i++ + ++i, i; s = "A"; t = s++; print s, t', "12 7\n1 0\n"),
    begin("unary operators", 'print !0, !1, !"", !"a", -"3", +"4x"', "1 0 1 0 -3 4\n"),
    begin("conditional nests to the right", 'print 1 < 2 ? "a" : "b", 2 < 1 ? "a" : 2 < 3 ? "c" : "d"', "a c\n"),
    begin("bit functions", 'print and(12, 10), or(12, 10), xor(12, 10), lshift(1, 4), rshift(256, 4), compl(0), and(-1, 255)',
          "8 14 6 16 16 4294967295 255\n"),
    begin("math functions", 'printf "%.4f %.4f %.4f %.4f %.4f %.4f\\n", atan2(0, -1), cos(0), exp(1), log(10), sin(0), sqrt(2)',
          "3.1416 1.0000 2.7183 2.3026 0.0000 1.4142\n"),
    begin("infinities and NaN", 'print 1e300 * 1e300, -1e300 * 1e300, log(-1)', Re(r"inf -inf -?nan\n")),
    begin("srand returns the previous seed", 'print srand(5), srand(7), srand()', "1 5 7\n"),
    begin("rand stays in range and repeats by seed",
          'srand(3); a = rand(); srand(3); b = rand(); ok = a == b; for (i = 0; i < 1000; i++) { r = rand(); if (r < 0 || r > 1) ok = 0 } print ok',
          "1\n"),
    begin("division by zero", 'print 1 / 0', "", stderr="awk: cmd. line:1: Division by zero\n", status=1),
    begin("modulus by zero", 'x = 5\n x %= 0', "", stderr="awk: cmd. line:2: Division by zero\n", status=1),
    begin("strftime and mktime", 't = mktime("2020 01 02 03 04 05"); print strftime("%Y-%m-%d %H:%M:%S", t), mktime("1800 1 1 0 0 0"), mktime("2020 0 1 0 0 0")',
          "2020-01-02 03:04:05 -1 -1\n"),
    begin("systime is now", 't = systime(); print (t > 1600000000)', "1\n"),
    begin("comparisons of NaN, infinity, texts and copies of unset fields",
          'n = log(-1); i = -log(0); print (n == n), (n < 1), (n > 1), (n != n), (n <= 0), (i == i), (i > 1e308), (i - i == 0); '
          'x = "10"; y = 9; print (x < y), (x > y); u = $7; print (u == 0), (u == "")',
          "1 0 0 0 1 1 1 1\n1 0\n0 1\n"),
    begin("unset left operand beside a computed right one", 'print (x == 1-1), (x < -1), (x == 2-2 "")', "1 0 0\n"),
    begin("character conversion of 0 and of an empty text",
          'printf("[%c][%c]\\n", "", 65); printf "%c|%3c|\\n", 0, ""; s = sprintf("%c", ""); print length(s)',
          "[][A]\n\0|   |\n0\n"),
]
