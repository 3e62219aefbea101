// SPDX-License-Identifier: Apache-2.0

// The floor of any process start: a static program that starts and exits.
int main() { return 0; }
