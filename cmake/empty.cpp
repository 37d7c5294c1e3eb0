// Lets a library folder build before it holds any source.
