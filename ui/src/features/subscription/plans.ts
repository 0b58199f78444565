// The plans screen's fixed content: plans, selling points and testimonials.

export type PlanId = "monthly" | "yearly" | "weekly";

export const DEFAULT_PLAN: PlanId = "yearly";

export const plans: readonly { id: PlanId; title: string; price: string }[] = [
  { id: "monthly", title: "Monthly plan", price: "€ 9.99 / month" },
  { id: "yearly", title: "Yearly plan", price: "€ 4.99 / month" },
  { id: "weekly", title: "Weekly plan", price: "€ 5.99 / week" },
];

export const sellingPoints = [
  { image: "/icons/world-check.svg", title: "Worldwide servers", text: "Global VPN coverage" },
  { image: "/icons/devices.svg", title: "Multi-device compatibility", text: "Use on unlimited devices" },
  {
    image: "/icons/no-file.svg",
    title: "No logging",
    text: "Our VPN service never logs your online activity, ensuring complete anonymity.",
  },
] as const;

export interface Testimonial {
  id: number;
  text: string;
  name: string;
  company: string;
  initials: string;
}

export const testimonials: readonly Testimonial[] = [
  {
    id: 1,
    text: "Quelmar Mail made our team's inbox calm again. Setting it up took one afternoon and nobody has asked for help since.",
    name: "Maren Lind",
    company: "Fjordline Studio",
    initials: "ML",
  },
  {
    id: 2,
    text: "Our whole office connects through Quelmar VPN before touching client files. It runs quietly in the tray and simply stays on.",
    name: "Tomas Reyes",
    company: "Reyes & Ortega Accounting",
    initials: "TR",
  },
  {
    id: 3,
    text: "Hotel and airport networks no longer worry me on the road. One click and my traffic is private wherever I land.",
    name: "Aiko Brandt",
    company: "Northwind Travel",
    initials: "AB",
  },
];

/** A blue square with the initials in white, as an inline image (nothing is fetched). */
export function avatarImage(initials: string, fontSize = 20): string {
  const esc = initials.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">` +
    `<rect width="48" height="48" fill="#2761FC"/>` +
    `<text x="50%" y="50%" dominant-baseline="central" text-anchor="middle" fill="#FFFFFF" font-family="Arial" font-size="${fontSize}">${esc}</text>` +
    `</svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

/** The stand-in for an avatar that could not be drawn: the name's first character. */
export const fallbackAvatarImage = (name: string) => avatarImage(Array.from(name.trim())[0] ?? "?", 18);

/** One slide at a time, centred with 20 px of each neighbour, looping, advancing every 3 s. */
export const carouselSettings = {
  slidesToShow: 1,
  slidesToScroll: 1,
  centerMode: true,
  centerPadding: "20px",
  infinite: true,
  speed: 500,
  autoplay: true,
  autoplaySpeed: 3_000,
  dots: false,
  arrows: false,
} as const;
