# Compiler settings for `make sanitize`, handed to R CMD INSTALL through
# R_MAKEVARS_USER so that the package's own Makevars stay as they are. The
# build leaves out the four-lane kernel, so that the sanitizers check the
# two-lane one that processors without AVX2 run (valgrind checks the other).
PKG_CPPFLAGS = -DQUORVEX_NO_AVX2
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
CXX11FLAGS = $(CXXFLAGS)
CXX14FLAGS = $(CXXFLAGS)
CXX17FLAGS = $(CXXFLAGS)
LDFLAGS = -fsanitize=address,undefined
